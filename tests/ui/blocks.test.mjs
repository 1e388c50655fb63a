// The New block form and the Block list with its cards.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {active, allowanceEntry, block, ERR, NOW, REC, schedule, startSuite, status} from './harness.mjs';

let suite;
before(async () => {
    suite = await startSuite();
});
after(async () => {
    await suite.close();
});

async function newBlockTab(replies = {}) {
    const p = await suite.open({replies: {add_block: {ok: 12}, ...replies}});
    await p.started();
    await p.tab('new');
    return p;
}

async function fillBlockForm(p, {
    name = 'Focus',
    domains = '',
    apps = '',
    kind = 'none',
    minutes = null,
    window = null,
    lock = null
} = {}) {
    const f = '#new-block-form';
    await p.page.fill(`${f} [name=name]`, name);
    await p.page.fill(`${f} [name=domains]`, domains);
    await p.page.fill(`${f} [name=apps]`, apps);
    await p.page.selectOption(`${f} [name=allowance_kind]`, kind);
    if (minutes !== null) await p.page.fill(`${f} [name=allowance_minutes]`, minutes);
    if (window !== null) await p.page.fill(`${f} [name=window_minutes]`, window);
    if (lock !== null) await p.page.selectOption(`${f} [name=lock]`, lock);
}

async function saveAndRead(p) {
    const before = await p.count('add_block');
    await p.click('#new-block-form button[type=submit]');
    await p.untilCalls('add_block', before + 1);
    return (await p.calls('add_block'))[before].args.block;
}

test('the form: fields in order, labels, choices and initial state', async () => {
    const p = await newBlockTab();
    const shape = await p.page.evaluate(() => {
        const form = document.getElementById('new-block-form');
        return {
            children: [...form.children].map(
                (c) => c.querySelector('[name]')?.name || c.id || c.textContent),
            labels: [...form.querySelectorAll('label > span')].map((s) => s.textContent),
            kinds: [...form.querySelectorAll('[name=allowance_kind] option')].map(
                (o) => [o.value, o.textContent]),
            locks: [...form.querySelectorAll('[name=lock] option')].map(
                (o) => [o.value, o.textContent]),
            hidden: ['.allow-secs', '.allow-window', '#lock-warn'].map(
                (s) => form.querySelector(s).hidden),
            values: ['allowance_minutes', 'window_minutes'].map(
                (n) => form.elements.namedItem(n).value),
            rows: ['domains', 'apps'].map((n) => form.elements.namedItem(n).rows),
        };
    });
    assert.deepEqual(shape.children, [
        'name', 'domains', 'apps', 'allowance_kind', 'allowance_minutes', 'window_minutes', 'lock',
        'lock-warn', 'Save block', 'new-block-msg'
    ]);
    assert.equal(shape.labels[0], 'Name');
    assert.match(shape.labels[1], /^Domains \(/);
    assert.equal(
        shape.labels[2], 'App exe paths, basenames, or cmdline:<substring> (one per line)');
    assert.deepEqual(
        shape.labels.slice(3),
        ['Break allowance', 'Allowance (minutes)', 'Rolling window (minutes)', 'Break lock']);
    assert.deepEqual(shape.kinds, [
        ['none', 'No breaks'],
        ['per_day', 'Minutes per day'],
        ['rolling_window', 'Minutes per rolling window'],
        ['per_break', 'Minutes per break'],
    ]);
    assert.deepEqual(shape.locks, [
        ['normal', 'Unlocked — breaks work normally'],
        ['password_breaks', 'Breaks require the settings password'],
        ['challenge_breaks', 'Breaks require typing a challenge string'],
    ]);
    assert.deepEqual(shape.hidden, [true, true, true]);
    assert.deepEqual(shape.values, ['15', '60']);
    assert.deepEqual(shape.rows, [4, 4]);
    await p.page.selectOption('#new-block-form [name=allowance_kind]', 'per_day');
    assert.deepEqual(
        [
            await p.hidden('#new-block-form .allow-secs'),
            await p.hidden('#new-block-form .allow-window')
        ],
        [false, true]);
    await p.page.selectOption('#new-block-form [name=allowance_kind]', 'rolling_window');
    assert.deepEqual(
        [
            await p.hidden('#new-block-form .allow-secs'),
            await p.hidden('#new-block-form .allow-window')
        ],
        [false, false]);
    await p.close();
});

test('domains are cut at blanks and commas; apps by line with their prefixes', async () => {
    const p = await newBlockTab();
    await fillBlockForm(p, {
        name: '  Focus  ',
        domains: 'a.com, b.com  c.com,,d.com\ne.com',
        apps: '  cmdline:abc  \ncmdline: abc\nCMDLINE:abc\nusr/bin/abc\n/usr/bin/abc\n\n   \nsteam',
    });
    const b = await saveAndRead(p);
    assert.deepEqual(
        Object.keys(b),
        ['id', 'name', 'domains', 'apps', 'allowance_secs_per_day', 'allowance', 'lock']);
    assert.equal(b.id, 0);
    assert.equal(b.name, 'Focus');
    assert.deepEqual(b.domains, ['a.com', 'b.com', 'c.com', 'd.com', 'e.com']);
    assert.deepEqual(b.apps, [
        {kind: 'cmdline', contains: 'abc'},
        {kind: 'cmdline', contains: ' abc'},
        {kind: 'basename', name: 'CMDLINE:abc'},
        {kind: 'basename', name: 'usr/bin/abc'},
        {kind: 'exe_path', path: '/usr/bin/abc'},
        {kind: 'basename', name: 'steam'},
    ]);
    assert.equal(b.lock, 'normal');
    await p.close();
});

test('allowance policies from the form', async () => {
    const p = await newBlockTab();
    const table = [
        [
            {kind: 'rolling_window', minutes: '10', window: '60'},
            {kind: 'rolling_window', secs: 600, window_secs: 3600}, 600
        ],
        [{kind: 'per_break', minutes: '5'}, {kind: 'per_break', secs: 300}, 300],
        [{kind: 'per_day', minutes: ''}, {kind: 'per_day', secs: 0}, 0],
        [{kind: 'per_day', minutes: '20'}, {kind: 'per_day', secs: 1200}, 1200],
    ];
    for (const [form, allowance, perDay] of table) {
        await fillBlockForm(p, {domains: 'x.com', ...form});
        const b = await saveAndRead(p);
        assert.deepEqual(b.allowance, allowance, JSON.stringify(form));
        assert.equal(b.allowance_secs_per_day, perDay);
    }
    // Kind none ignores whatever the minute fields hold.
    await fillBlockForm(p, {domains: 'x.com', kind: 'per_day', minutes: '45'});
    await p.page.selectOption('#new-block-form [name=allowance_kind]', 'none');
    const b = await saveAndRead(p);
    assert.deepEqual(b.allowance, {kind: 'none'});
    assert.equal(b.allowance_secs_per_day, 0);
    await p.close();
});

test('saving: confirmation, reset to the initial state; a refusal keeps the form', async () => {
    const refusal = ERR.allowance_min;
    const p = await newBlockTab({add_block: {seq: [{ok: 12}, {err: refusal}]}});
    await fillBlockForm(
        p, {domains: 'x.com', kind: 'per_day', minutes: '20', lock: 'challenge_breaks'});
    await saveAndRead(p);
    await p.untilText('#new-block-msg', 'saved (id 12)');
    assert.deepEqual(await p.classes('#new-block-msg'), ['msg']);
    const after = await p.page.evaluate(() => {
        const f = document.getElementById('new-block-form');
        return ['name', 'domains', 'allowance_kind', 'allowance_minutes', 'lock'].map(
            (n) => f.elements.namedItem(n).value);
    });
    assert.deepEqual(after, ['', '', 'none', '15', 'normal']);
    assert.equal(await p.hidden('#new-block-form .allow-secs'), true);

    await fillBlockForm(p, {domains: 'x.com', kind: 'per_day', minutes: ''});
    await saveAndRead(p);
    await p.untilText('#new-block-msg', refusal);
    assert.deepEqual(await p.classes('#new-block-msg'), ['msg', 'error']);
    assert.equal(await p.page.inputValue('#new-block-form [name=domains]'), 'x.com');
    await p.close();
});

test(
    'a name of blanks is refused by the page; locked settings ask first and Cancel sends nothing',
    async () => {
        const p = await newBlockTab();
        await fillBlockForm(p, {name: '   ', domains: 'x.com'});
        await p.click('#new-block-form button[type=submit]');
        await p.untilText('#new-block-msg', 'name is required');
        assert.deepEqual(await p.classes('#new-block-msg'), ['msg', 'error']);
        assert.equal(await p.count('add_block'), 0);

        await p.set('get_status', {ok: status({password_set: true, unlocked: false})});
        await fillBlockForm(p, {name: 'Real', domains: 'x.com'});
        await p.click('#new-block-form button[type=submit]');
        await p.untilOpen('unlock-dialog');
        await p.click('#unlock-cancel');
        await p.until(
            () => !document.querySelector('#new-block-form button[type=submit]').disabled,
            undefined, {what: 'save enabled'});
        assert.equal(await p.count('add_block'), 0);
        assert.equal(await p.text('#new-block-msg'), '');
        assert.equal(await p.page.inputValue('#new-block-form [name=name]'), 'Real');
        await p.close();
    });

test('lock warning: shown for password breaks without a password', async () => {
    const p = await newBlockTab();
    await p.page.selectOption('#new-block-form [name=lock]', 'password_breaks');
    await p.untilText(
        '#lock-warn',
        'No settings password is set — set one in Settings first, or this lock has no key and every break on this block will simply be refused.');
    assert.equal(await p.hidden('#lock-warn'), false);
    await p.page.selectOption('#new-block-form [name=lock]', 'challenge_breaks');
    await p.until(
        () => document.getElementById('lock-warn').hidden, undefined, {what: 'warning hidden'});
    await p.set('get_status', {ok: status({password_set: true, unlocked: false})});
    await p.page.selectOption('#new-block-form [name=lock]', 'password_breaks');
    await p.untilCalls('get_status', 2);
    await p.settle();
    assert.equal(await p.hidden('#lock-warn'), true);
    // Showing the tab evaluates it again; a failed read hides it.
    await p.set('get_status', {ok: status()});
    await p.tab('new');
    await p.until(
        () => !document.getElementById('lock-warn').hidden, undefined, {what: 'warning shown'});
    await p.set('get_status', {err: 'down'});
    await p.tab('new');
    await p.until(
        () => document.getElementById('lock-warn').hidden, undefined, {what: 'warning hidden'});
    await p.close();
});

test('fillAllowanceFields rounds to whole minutes, at least 1', async () => {
    const p = await newBlockTab();
    const out = await p.page.evaluate(async () => {
        const m = await import('/editor.js');
        const form = document.getElementById('new-block-form');
        const read = () => ['allowance_kind', 'allowance_minutes', 'window_minutes'].map(
            (n) => form.elements.namedItem(n).value);
        const results = [];
        m.fillAllowanceFields(form, {kind: 'per_day', secs: 90});
        results.push(read());
        m.fillAllowanceFields(form, {kind: 'rolling_window', secs: 29, window_secs: 5430});
        results.push(read());
        m.fillAllowanceFields(form, {kind: 'none'});
        results.push(read());
        results.push(
            [form.querySelector('.allow-secs').hidden, form.querySelector('.allow-window').hidden]);
        return results;
    });
    assert.deepEqual(out, [
        ['per_day', '2', '60'],
        ['rolling_window', '1', '91'],
        ['none', '1', '91'],
        [true, true],
    ]);
    await p.close();
});

// ---------------------------------------------------------------------------------------------
// Block list

async function listTab(replies) {
    const p = await suite.open({
        replies: {
            start_block: {ok: null},
            delete_block: {ok: null},
            update_block: {ok: null},
            update_schedule: {ok: null},
            delete_schedule: {ok: null},
            ...replies
        }
    });
    await p.started();
    await p.tab('list');
    await p.until(
        () => document.getElementById('block-list').children.length > 0 ||
            document.getElementById('list-msg').textContent !== '',
        undefined, {what: 'block list'});
    return p;
}

test('card summaries', async () => {
    const blocks = [
        block({
            id: 1,
            name: 'A',
            domains: ['a.com', 'b.com'],
            apps: [
                {kind: 'exe_path', path: '/usr/bin/x'}, {kind: 'basename', name: 'y'},
                {kind: 'cmdline', contains: 'zz z'}
            ],
            allowance: {kind: 'per_day', secs: 90},
            allowance_secs_per_day: 90,
            lock: 'password_breaks'
        }),
        block({
            id: 2,
            name: 'B',
            domains: [],
            apps: [],
            allowance: null,
            allowance_secs_per_day: 600,
            lock: 'challenge_breaks'
        }),
        block({id: 3, name: 'C', domains: ['c.com'], allowance: null, allowance_secs_per_day: 0}),
        block(
            {id: 4, name: 'D', allowance: {kind: 'rolling_window', secs: 900, window_secs: 5400}}),
        block({id: 5, name: 'E', allowance: {kind: 'per_break', secs: 300}}),
        block(
            {id: 6, name: 'F', allowance: {kind: 'rolling_window', secs: 900, window_secs: 7200}}),
        block(
            {id: 7, name: 'G', allowance: {kind: 'rolling_window', secs: 900, window_secs: 3600}}),
    ];
    const rolling = (id, over) =>
        allowanceEntry(id, {kind: 'rolling_window', secs: 900, window_secs: 3600}, over);
    const s = status({
        allowance: [
            rolling(4, {budget_secs: 900, remaining_secs: 900}),
            rolling(6, {
                budget_secs: 900,
                remaining_secs: 0,
                next_free_unix: NOW + 600,
                next_free_secs: 600
            }),
            rolling(7, {budget_secs: 900, remaining_secs: 300}),
        ],
    });
    const p = await listTab({list_blocks: {ok: blocks}, get_status: {ok: s}});
    const clock = await p.page.evaluate(
        async (t) => (await import('/format.js')).formatClockTime(t), NOW + 600);
    assert.deepEqual(await p.texts('#block-list .block-card > .meta'), [
        '2 domain(s), 3 app(s) · break allowance 1 min/day · password-locked breaks — a.com, b.com, /usr/bin/x, y, cmdline:zz z',
        '0 domain(s), 0 app(s) · break allowance 10 min/day · challenge-locked breaks — (empty)',
        '1 domain(s), 0 app(s) — c.com',
        '1 domain(s), 0 app(s) · break allowance 15 min per rolling 90 min — example.com',
        '1 domain(s), 0 app(s) · breaks of 5 min, uncapped — example.com',
        '1 domain(s), 0 app(s) · break allowance 15 min per rolling 2 hours · ' +
            `none available — 10 min returns at ${clock} — example.com`,
        '1 domain(s), 0 app(s) · break allowance 15 min per rolling hour · 5 min available now — example.com',
    ]);
    // The edit form reads the block back: 90 s shows as 2 minutes.
    const edit = await p.page.evaluate(() => {
        const f = document.querySelector('#block-list .edit-block-form');
        return ['name', 'domains', 'apps', 'allowance_kind', 'allowance_minutes', 'lock'].map(
            (n) => f.elements.namedItem(n).value);
    });
    assert.deepEqual(
        edit,
        ['A', 'a.com\nb.com', '/usr/bin/x\ny\ncmdline:zz z', 'per_day', '2', 'password_breaks']);
    await p.close();
});

test('rolling availability texts', async () => {
    const p = await suite.open();
    await p.started();
    const out = await p.page.evaluate(async (now) => {
        const m = await import('/list.js');
        const {formatClockTime} = await import('/format.js');
        const e = (over) => ({
            block_id: 1,
            policy: {kind: 'rolling_window', secs: 900, window_secs: 3600},
            budget_secs: 900,
            remaining_secs: 900,
            next_free_unix: null,
            next_free_secs: 0,
            ...over
        });
        return [
            m.rollingAvailability(undefined),
            m.rollingAvailability(e({})),
            m.rollingAvailability(e({remaining_secs: 0})),
            m.rollingAvailability(
                e({remaining_secs: 300, next_free_unix: now, next_free_secs: 30})),
            m.rollingAvailability(e({policy: {kind: 'per_day', secs: 900}, remaining_secs: 0})),
            formatClockTime(now),
        ];
    }, NOW);
    assert.deepEqual(out.slice(0, 5), [
        '', '', ' · none available right now', ` · 5 min available now · +1 min at ${out[5]}`, ''
    ]);
    await p.close();
});

test('the list: empty state, unreadable status warning, list failures', async () => {
    const p = await listTab({});
    assert.deepEqual(
        await p.texts('#block-list > li'), ['No saved blocks yet. Create one in "New block".']);
    assert.deepEqual(await p.classes('#block-list > li'), ['empty']);
    await p.close();

    const q = await listTab({get_status: {err: 'read: early eof'}});
    assert.equal(
        await q.text('#list-msg'),
        'Live status could not be read (read: early eof) — which blocks are active and their remaining allowance are unknown; cards show saved configuration only.',
    );
    assert.deepEqual(await q.classes('#list-msg'), ['msg', 'warn']);
    assert.equal(
        await q.text('#block-list > li.empty'), 'No saved blocks yet. Create one in "New block".');
    await q.close();

    const r = await listTab({
        list_blocks: {ok: [block()]},
        list_schedules: {err: 'Could not reach the Wrenmoore daemon.'}
    });
    assert.equal(await r.text('#list-msg'), 'Could not reach the Wrenmoore daemon.');
    assert.deepEqual(await r.classes('#list-msg'), ['msg', 'error']);
    assert.equal(
        await r.page.evaluate(() => document.getElementById('block-list').children.length), 0);
    await r.close();
});

test(
    'Start: minutes from the duration field, default 30, at least 1; no gate; refreshes the status',
    async () => {
        const p = await listTab({
            list_blocks: {ok: [block({id: 3})]},
            get_status: {ok: status({password_set: true, unlocked: false})}
        });
        const table = [
            ['', 1800, 'started for 30 minute(s)'],
            ['0', 1800, 'started for 30 minute(s)'],
            ['-5', 60, 'started for 1 minute(s)'],
            ['2.9', 120, 'started for 2 minute(s)'],
            ['45', 2700, 'started for 45 minute(s)'],
        ];
        for (const [value, secs, message] of table) {
            const n = await p.count('start_block');
            const polls = await p.count('get_status');
            await p.page.evaluate((v) => {
                document.querySelector('#block-list .duration').value = v;
            }, value);
            await p.click('#block-list .block-card button.start');
            await p.untilCalls('start_block', n + 1);
            assert.deepEqual(
                (await p.calls('start_block'))[n].args, {id: 3, durationSecs: secs},
                `field ${value}`);
            await p.untilText('#list-msg', message);
            await p.untilCalls('get_status', polls + 1);
        }
        assert.equal(await p.isOpen('unlock-dialog'), false);
        await p.set('start_block', {err: 'block 3 is already active'});
        await p.click('#block-list .block-card button.start');
        await p.untilText('#list-msg', 'block 3 is already active');
        assert.deepEqual(await p.classes('#list-msg'), ['msg', 'error']);
        await p.close();
    });

test('Delete: behind the gate, rebuilds on success, shows the daemon\'s refusal', async () => {
    const p = await listTab({list_blocks: {ok: [block({id: 3})]}});
    await p.click('#block-list .block-card button.danger');
    await p.untilCalls('list_blocks', 2);
    assert.deepEqual((await p.calls('delete_block'))[0].args, {id: 3});
    await p.set('delete_block', {err: ERR.referenced_by_schedule});
    await p.until(
        () => !!document.querySelector('#block-list .block-card'), undefined, {what: 'rebuilt'});
    await p.click('#block-list .block-card button.danger');
    await p.untilText('#list-msg', ERR.referenced_by_schedule);
    await p.set('get_status', {ok: status({password_set: true, unlocked: false})});
    await p.click('#block-list .block-card button.danger');
    await p.untilOpen('unlock-dialog');
    await p.page.keyboard.press('Escape');
    await p.untilOpen('unlock-dialog', false);
    assert.equal(await p.count('delete_block'), 2);
    await p.close();
});

test(
    'an active block\'s edit form is disabled with its note; an idle one saves with its id',
    async () => {
        const blocks = [
            block({id: 1, name: 'Running'}), block({
                id: 2,
                name: 'Idle',
                allowance: {kind: 'per_day', secs: 90},
                allowance_secs_per_day: 90
            })
        ];
        const p = await listTab(
            {list_blocks: {ok: blocks}, get_status: {ok: status({active: [active(blocks[0])]})}});
        const states = await p.page.evaluate(
            () => [...document.querySelectorAll('#block-list .edit-block-form')].map(
                (f) => ({
                    note: f.querySelector('.edit-active-note').hidden,
                    disabled: [...f.querySelectorAll('input, textarea, select, button')].every(
                        (c) => c.disabled),
                })),
        );
        assert.deepEqual(states, [
            {note: false, disabled: true},
            {note: true, disabled: false},
        ]);
        // Saving the idle block unchanged stores 2 whole minutes.
        await p.page.click('#block-list > li:nth-child(2) details summary');
        await p.page.fill('#block-list > li:nth-child(2) [name=domains]', 'x.com\ny.com');
        await p.click('#block-list > li:nth-child(2) .edit-block-form button[type=submit]');
        await p.untilCalls('update_block', 1);
        const sent = (await p.calls('update_block'))[0].args.block;
        assert.equal(sent.id, 2);
        assert.deepEqual(sent.domains, ['x.com', 'y.com']);
        assert.deepEqual(sent.allowance, {kind: 'per_day', secs: 120});
        await p.untilCalls('list_blocks', 2);
        // A refusal lands in the card's own message line.
        await p.set('update_block', {err: ERR.edit_active});
        await p.until(
            () => document.querySelectorAll('#block-list .block-card').length === 2, undefined,
            {what: 'rebuilt'});
        await p.page.click('#block-list > li:nth-child(2) details summary');
        await p.click('#block-list > li:nth-child(2) .edit-block-form button[type=submit]');
        await p.untilText('#block-list > li:nth-child(2) .edit-msg', ERR.edit_active);
        assert.equal(await p.text('#list-msg'), '');
        await p.page.fill('#block-list > li:nth-child(2) [name=name]', '  ');
        await p.click('#block-list > li:nth-child(2) .edit-block-form button[type=submit]');
        await p.untilText('#block-list > li:nth-child(2) .edit-msg', 'name is required');
        await p.close();
    });

test('schedules of a card: count texts, entries, and their buttons', async () => {
    const scheds = [
        schedule(
            {id: 1, name: 'Mon/Fri', days: 0b0100010, start_minute: 1320, duration_minutes: 120}),
        schedule({id: 2, name: 'Off', days: 0, enabled: false}),
        schedule(
            {id: 3, name: 'Off2', days: 1, enabled: false, start_minute: 0, duration_minutes: 1}),
        schedule({id: 4, name: 'Other block', block_id: 9}),
    ];
    const p = await listTab({
        list_blocks: {ok: [block({id: 1, name: '<i>A</i>'}), block({id: 2, name: 'B'})]},
        list_schedules: {ok: scheds}
    });
    assert.deepEqual(await p.texts('#block-list .sched-count'), ['· 3 schedules (2 disabled)', '']);
    assert.deepEqual(
        await p.texts('#block-list .sched-summary'), ['Schedules (3)', 'Schedules (0)']);
    assert.deepEqual(
        await p.texts('#block-list > li:first-child .sched-list > li > h4'),
        ['Mon/Fri', 'Off  (disabled)', 'Off2  (disabled)']);
    assert.deepEqual(
        await p.texts('#block-list > li:first-child .sched-list > li > .meta'),
        ['Mon, Fri · 22:00–00:00', 'no days · 09:00–12:00', 'Sun · 00:00–00:01']);
    assert.deepEqual(
        await p.classes('#block-list > li:first-child .sched-list > li:nth-child(2)'),
        ['block-card', 'disabled']);
    assert.deepEqual(
        await p.texts('#block-list > li:first-child .sched-list > li:first-child button'),
        ['Edit', 'Disable', 'Delete']);
    assert.deepEqual(
        await p.texts('#block-list > li:first-child .sched-list > li:nth-child(2) button'),
        ['Edit', 'Enable', 'Delete']);
    assert.deepEqual(
        await p.texts('#block-list > li:nth-child(2) .sched-list > li'),
        ['No schedules for this block yet.']);
    // The small grid: only the card's block, hour height 12, ranges only.
    await p.click('#block-list > li:first-child .sched-summary');
    const mini = await p.page.evaluate(() => {
        const grid = document.querySelector('#block-list > li:first-child .week-mini');
        return {
            hour: grid.style.getPropertyValue('--week-hour'),
            windows: [...grid.querySelectorAll('.week-window')].map((w) => w.textContent),
            height: grid.querySelector('.week-day').getBoundingClientRect().height,
        };
    });
    assert.equal(mini.hour, '12px');
    assert.deepEqual(mini.windows, ['22:00–24:00', '22:00–24:00', '00:00–00:01 (off)']);
    assert.equal(Math.round(mini.height), 288);
    // No markup from names.
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#block-list i').length), 0);

    await p.page.click(
        '#block-list > li:first-child .sched-list > li:first-child button:nth-child(2)');
    await p.untilCalls('update_schedule', 1);
    assert.deepEqual(
        (await p.calls('update_schedule'))[0].args, {schedule: {...scheds[0], enabled: false}});
    await p.untilCalls('list_blocks', 2);
    await p.until(
        () => !!document.querySelector('#block-list .sched-list > li'), undefined,
        {what: 'rebuilt'});
    await p.click('#block-list > li:first-child .sched-summary');
    await p.page.click(
        '#block-list > li:first-child .sched-list > li:nth-child(2) button:nth-child(3)');
    await p.untilCalls('delete_schedule', 1);
    assert.deepEqual((await p.calls('delete_schedule'))[0].args, {id: 2});
    await p.close();
});

test('overlapping rebuilds: only the newest draws', async () => {
    const p = await listTab({list_blocks: {ok: [block()]}});
    await p.set('list_blocks', {hold: true});
    await p.page.evaluate(async () => {
        const m = await import('/list.js');
        m.refreshBlockList();
        m.refreshBlockList();
    });
    await p.untilHeld('list_blocks', 2);
    await p.release('list_blocks', {ok: [block({id: 5, name: 'Dropped'})]});
    await p.settle();
    assert.equal(
        await p.page.evaluate(() => document.getElementById('block-list').children.length), 0);
    await p.release('list_blocks', {ok: [block({id: 6, name: 'Drawn'})]});
    await p.untilText('#block-list .block-card > h3', 'Drawn');
    await p.settle();
    assert.deepEqual(await p.texts('#block-list .block-card > h3'), ['Drawn']);
    await p.close();
});

test('the exact block JSON, key order included, from the New block and edit forms', async () => {
    const p = await newBlockTab();
    await fillBlockForm(p, {
        name: ' Deep work ',
        domains: 'example.com, news.example.org',
        apps: '/usr/bin/steam\ndiscord\ncmdline:minecraft',
        kind: 'rolling_window',
        minutes: '10',
        window: '90',
        lock: 'challenge_breaks',
    });
    await p.screenshot('new-block-rolling-window');
    const n = await p.count('add_block');
    await p.click('#new-block-form button[type=submit]');
    await p.untilCalls('add_block', n + 1);
    const sent = await p.page.evaluate(
        (i) => JSON.stringify(window.__host.calls.filter((c) => c.cmd === 'add_block')[i].args), n);
    assert.equal(
        sent,
        '{"block":{"id":0,"name":"Deep work","domains":["example.com","news.example.org"],' +
            '"apps":[{"kind":"exe_path","path":"/usr/bin/steam"},{"kind":"basename","name":"discord"},' +
            '{"kind":"cmdline","contains":"minecraft"}],"allowance_secs_per_day":600,' +
            '"allowance":{"kind":"rolling_window","secs":600,"window_secs":5400},' +
            '"lock":"challenge_breaks"}}');
    await p.close();

    // The recorded blocks read back into their edit forms and save unchanged.
    const q = await listTab({list_blocks: {ok: REC.blocks}});
    for (const [i, stored] of REC.blocks.entries()) {
        const card = `#block-list > li:nth-child(${i + 1})`;
        await q.page.click(`${card} details summary`);
        await q.click(`${card} .edit-block-form button[type=submit]`);
        await q.untilCalls('update_block', i + 1);
        const saved = (await q.calls('update_block'))[i].args.block;
        assert.equal(JSON.stringify(saved), JSON.stringify(stored), stored.name);
        await q.until(
            (k) => document.querySelectorAll('#block-list .block-card').length === k,
            REC.blocks.length, {what: 'rebuilt'});
    }
    await q.close();
});

test(
    'hidden minute fields are disabled, so a stale value there does not hold up the form',
    async () => {
        const p = await newBlockTab();
        await fillBlockForm(
            p, {domains: 'x.com', kind: 'rolling_window', minutes: '0', window: '5000'});
        await p.page.selectOption('#new-block-form [name=allowance_kind]', 'none');
        assert.deepEqual(
            await p.page.evaluate(
                () => ['allowance_minutes', 'window_minutes'].map(
                    (n) =>
                        document.getElementById('new-block-form').elements.namedItem(n).disabled)),
            [true, true]);
        const b = await saveAndRead(p);
        assert.deepEqual(b.allowance, {kind: 'none'});
        await p.untilText('#new-block-msg', 'saved (id 12)');
        // After the reset both are hidden and disabled again; per day shows and enables one.
        await p.page.selectOption('#new-block-form [name=allowance_kind]', 'per_day');
        assert.deepEqual(
            await p.page.evaluate(
                () => ['allowance_minutes', 'window_minutes'].map(
                    (n) =>
                        document.getElementById('new-block-form').elements.namedItem(n).disabled)),
            [false, true]);
        await p.close();

        // An active block's edit form stays disabled whatever toggles its fields.
        const blocks =
            [block({id: 1, allowance: {kind: 'per_day', secs: 600}, allowance_secs_per_day: 600})];
        const q = await listTab(
            {list_blocks: {ok: blocks}, get_status: {ok: status({active: [active(blocks[0])]})}});
        const stillDisabled = await q.page.evaluate(async () => {
            const m = await import('/editor.js');
            const form = document.querySelector('#block-list .edit-block-form');
            form.elements.namedItem('allowance_kind').value = 'rolling_window';
            m.toggleAllowanceFields(form);
            return [...form.querySelectorAll('input, textarea, select, button')].every(
                (c) => c.disabled);
        });
        assert.equal(stillDisabled, true);
        await q.close();
    });

test('a hostile block name shows literally in every view, and nothing runs', async () => {
    const hostile = '<img src=x onerror=alert(1)>';
    const stored = REC.blocks.find((b) => b.name === hostile);
    assert.ok(stored, 'the recording holds the hostile block');
    const p = await suite.open({
        clock: REC.status_active.now_unix * 1000,
        replies: {
            get_status: {ok: REC.status_active},
            list_blocks: {ok: REC.blocks},
            list_schedules: {ok: REC.schedules},
        },
        initScript: () => {
            window.__ran = [];
            window.alert = (x) => window.__ran.push(String(x));
        },
    });
    await p.started();
    const seen = {};
    seen.status = await p.texts('#status-content .active-banner h3');
    await p.tab('list');
    await p.until(
        () => document.querySelectorAll('#block-list .block-card h3').length > 0, undefined,
        {what: 'cards'});
    seen.list = await p.texts('#block-list > .block-card > h3');
    seen.edit = await p.page.evaluate(
        () => [...document.querySelectorAll('#block-list .edit-block-form')].map(
            (f) => f.elements.namedItem('name').value));
    seen.schedules = await p.texts('#block-list .sched-list h4');
    const card = `#block-list > li:nth-child(${REC.blocks.indexOf(stored) + 1})`;
    await p.click(`${card} .sched-summary`);
    seen.mini = await p.page.evaluate(
        (c) => [...document.querySelectorAll(`${c} .week-window`)].map((w) => w.title), card);
    await p.click(`${card} details:last-of-type > button`);
    await p.untilOpen('schedule-dialog');
    seen.dialog = [
        await p.text('#schedule-dialog-block'),
        await p.page.inputValue('#schedule-form [name=name]')
    ];
    await p.click('#schedule-cancel');
    await p.tab('week');
    await p.until(
        () => !!document.querySelector('#week-content .week-legend'), undefined, {what: 'week'});
    seen.week = await p.page.evaluate(
        () => [...document.querySelectorAll('#week-content .week-window')].map(
            (w) => [w.textContent, w.title]));
    seen.legend = await p.texts('#week-content .week-legend-chip');

    assert.ok(seen.status.includes(`Blocking: ${hostile}`));
    assert.ok(seen.list.includes(hostile));
    assert.ok(seen.edit.includes(hostile));
    assert.ok(seen.schedules.includes(hostile));
    assert.ok(seen.mini.every((t) => t.startsWith(`${hostile} · `)) && seen.mini.length > 0);
    assert.deepEqual(seen.dialog, [`Block: ${hostile}`, hostile]);
    assert.ok(seen.week.some(
        ([text, title]) => text.startsWith(`${hostile} `) && title.startsWith(`${hostile} · `)));
    assert.ok(seen.legend.includes(hostile));
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('img').length), 0);
    await p.settle();
    assert.deepEqual(await p.page.evaluate(() => window.__ran), []);
    assert.deepEqual(p.errors, []);
    await p.close();
});

test('screenshot: the Block list with an edit form open', async () => {
    const p = await listTab({
        list_blocks: {ok: REC.blocks},
        list_schedules: {ok: REC.schedules},
        get_status: {ok: status({allowance: REC.status_active.allowance})},
    });
    await p.page.click('#block-list > li:nth-child(2) details summary');
    await p.page.click('#block-list > li:nth-child(1) .sched-summary');
    await p.screenshot('block-list-edit-open');
    await p.close();
});
