// The schedule dialog and the week grid.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {block, ERR, REC, schedule, startSuite, status} from './harness.mjs';

let suite;
before(async () => {
    suite = await startSuite();
});
after(async () => {
    await suite.close();
});

// Monday 7 January 2030, 10:30 in the page's time zone (UTC).
const MONDAY_1030 = Date.UTC(2030, 0, 7, 10, 30, 0);

async function openAddDialog(replies = {}) {
    const p = await suite.open({
        replies: {
            list_blocks: {ok: [block({id: 3, name: 'Deep work'})]},
            add_schedule: {ok: 21},
            update_schedule: {ok: null},
            ...replies
        },
    });
    await p.started();
    await p.tab('list');
    await p.until(
        () => !!document.querySelector('#block-list .block-card'), undefined, {what: 'card'});
    await p.click('#block-list .block-card .sched-summary');
    await p.click('#block-list .block-card details:last-of-type button.ghost');
    await p.untilOpen('schedule-dialog');
    return p;
}

async function tickDays(p, values) {
    for (const v of values)
        await p.page.check(`#days-picker input[value="${v}"]`);
}

async function save(p, cmd = 'add_schedule') {
    const n = await p.count(cmd);
    await p.click('#schedule-form button[type=submit]');
    await p.untilCalls(cmd, n + 1);
    return (await p.calls(cmd))[n].args.schedule;
}

test('adding from a card: reset form, block line, the block\'s name selected', async () => {
    const p = await openAddDialog();
    const shape = await p.page.evaluate(() => {
        const f = document.getElementById('schedule-form');
        const name = f.elements.namedItem('name');
        return {
            title: document.getElementById('schedule-dialog-title').textContent,
            blockLine: document.getElementById('schedule-dialog-block').textContent,
            blockHidden: document.getElementById('schedule-dialog-block').hidden,
            name: name.value,
            focused: document.activeElement === name,
            selected: [name.selectionStart, name.selectionEnd],
            days: [...f.querySelectorAll('input[name=day]')].map(
                (b) => [b.value, b.checked, b.parentElement.textContent]),
            start: f.elements.namedItem('start_time').value,
            duration: f.elements.namedItem('duration_hours').value,
            enabled: f.elements.namedItem('enabled').checked,
        };
    });
    assert.equal(shape.title, 'New schedule');
    assert.equal(shape.blockLine, 'Block: Deep work');
    assert.equal(shape.blockHidden, false);
    assert.equal(shape.name, 'Deep work');
    assert.equal(shape.focused, true);
    assert.deepEqual(shape.selected, [0, 9]);
    assert.deepEqual(
        shape.days.map(([v, c, label]) => [v, c, label]),
        [
            ['1', false, 'Mon'], ['2', false, 'Tue'], ['3', false, 'Wed'], ['4', false, 'Thu'],
            ['5', false, 'Fri'], ['6', false, 'Sat'], ['0', false, 'Sun']
        ],
    );
    assert.equal(shape.start, '09:00');
    assert.equal(shape.duration, '8');
    assert.equal(shape.enabled, true);
    await p.page.keyboard.type('Mornings');
    assert.equal(await p.page.inputValue('#schedule-form [name=name]'), 'Mornings');
    await p.close();
});

test('the schedule sent: days, start and duration', async () => {
    const p = await openAddDialog();
    const table = [
        [[1, 3, 5], '09:00', '8', {days: 42, start_minute: 540, duration_minutes: 480}],
        [[0], '00:00', '0.25', {days: 1, start_minute: 0, duration_minutes: 15}],
        [
            [0, 1, 2, 3, 4, 5, 6], '16:00', '8',
            {days: 127, start_minute: 960, duration_minutes: 480}
        ],
        [[6], '00:00', '24', {days: 64, start_minute: 0, duration_minutes: 1440}],
    ];
    for (const [days, start, hours, expected] of table) {
        await p.page.evaluate(
            async () => (await import('/schedule.js'))
                            .openScheduleDialog({mode: 'add', blockId: 3}, 'Deep work'));
        await tickDays(p, days);
        await p.page.fill('#schedule-form [name=start_time]', start);
        await p.page.fill('#schedule-form [name=duration_hours]', hours);
        const s = await save(p);
        assert.deepEqual(s, {id: 0, name: 'Deep work', block_id: 3, enabled: true, ...expected});
        assert.deepEqual(
            Object.keys(s),
            ['id', 'name', 'block_id', 'days', 'start_minute', 'duration_minutes', 'enabled']);
        await p.untilOpen('schedule-dialog', false);
    }
    await p.close();
});

test(
    'a refusal stays in the dialog with the form as typed; a name of blanks is sent empty',
    async () => {
        const p = await openAddDialog({add_schedule: {err: ERR.no_weekday}});
        await p.page.fill('#schedule-form [name=name]', '   ');
        const s = await save(p);
        assert.equal(s.name, '');
        assert.equal(s.days, 0);
        await p.untilText('#schedule-msg', ERR.no_weekday);
        assert.deepEqual(await p.classes('#schedule-msg'), ['msg', 'error']);
        assert.equal(await p.isOpen('schedule-dialog'), true);
        assert.equal(await p.page.inputValue('#schedule-form [name=name]'), '   ');
        await p.close();
    });

test(
    'editing: fields from the schedule; 50 minutes shows 0.83 and the browser holds the form',
    async () => {
        const sched = schedule({
            id: 8,
            name: 'Evening',
            block_id: 3,
            days: 0b1000001,
            start_minute: 1200,
            duration_minutes: 50,
            enabled: false
        });
        const p = await openAddDialog({list_schedules: {ok: [sched]}});
        await p.click('#schedule-cancel');
        await p.untilOpen('schedule-dialog', false);
        await p.click('#block-list .sched-list > li button');
        await p.untilOpen('schedule-dialog');
        const shape = await p.page.evaluate(() => {
            const f = document.getElementById('schedule-form');
            return {
                title: document.getElementById('schedule-dialog-title').textContent,
                blockHidden: document.getElementById('schedule-dialog-block').hidden,
                name: f.elements.namedItem('name').value,
                days: [...f.querySelectorAll('input[name=day]:checked')].map((b) => b.value),
                start: f.elements.namedItem('start_time').value,
                duration: f.elements.namedItem('duration_hours').value,
                enabled: f.elements.namedItem('enabled').checked,
            };
        });
        assert.deepEqual(shape, {
            title: 'Edit schedule',
            blockHidden: true,
            name: 'Evening',
            days: ['6', '0'],
            start: '20:00',
            duration: '0.83',
            enabled: false
        });
        await p.click('#schedule-form button[type=submit]');
        await p.settle();
        assert.equal(await p.count('update_schedule'), 0, '0.83 is off the quarter-hour step');
        await p.page.fill('#schedule-form [name=duration_hours]', '1');
        const sent = await save(p, 'update_schedule');
        assert.deepEqual(sent, {
            id: 8,
            name: 'Evening',
            block_id: 3,
            days: 65,
            start_minute: 1200,
            duration_minutes: 60,
            enabled: false
        });
        assert.equal(await p.count('add_schedule'), 0);
        await p.close();
    });

test(
    'a successful save closes the dialog and rebuilds both the Block list and the Week view',
    async () => {
        const p = await openAddDialog();
        const lists = await p.count('list_blocks');
        await tickDays(p, [2]);
        await save(p);
        await p.untilOpen('schedule-dialog', false);
        await p.untilCalls('list_blocks', lists + 2);
        assert.equal(await p.count('list_schedules'), 3);
        await p.close();
    });

test(
    'Cancel and Escape close; the next opening starts from the reset form; a cancelled unlock keeps it open',
    async () => {
        const p = await openAddDialog();
        await tickDays(p, [4]);
        await p.page.keyboard.press('Escape');
        await p.untilOpen('schedule-dialog', false);
        await p.page.evaluate(
            async () => (await import('/schedule.js')).openScheduleDialog({mode: 'add', blockId: 3}));
        assert.equal(
            await p.page.evaluate(
                () => document.querySelectorAll('#days-picker input:checked').length),
            0);
        assert.equal(await p.hidden('#schedule-dialog-block'), true);
        assert.equal(await p.page.inputValue('#schedule-form [name=name]'), '');
        await p.page.fill('#schedule-form [name=name]', 'Kept');
        await p.set('get_status', {ok: status({password_set: true, unlocked: false})});
        await p.click('#schedule-form button[type=submit]');
        await p.untilOpen('unlock-dialog');
        await p.click('#unlock-cancel');
        await p.untilOpen('unlock-dialog', false);
        await p.settle();
        assert.equal(await p.isOpen('schedule-dialog'), true);
        assert.equal(await p.page.inputValue('#schedule-form [name=name]'), 'Kept');
        assert.equal(await p.text('#schedule-msg'), '');
        assert.equal(await p.count('add_schedule'), 0);
        await p.click('#schedule-cancel');
        await p.untilOpen('schedule-dialog', false);
        await p.close();
    });

// ---------------------------------------------------------------------------------------------
// Week view

async function weekTab(replies, clock = MONDAY_1030) {
    const p = await suite.open({clock, replies});
    await p.started();
    await p.tab('week');
    await p.until(
        () => document.getElementById('week-content').children.length > 0, undefined,
        {what: 'week view'});
    return p;
}

function windows(p) {
    return p.page.evaluate(
        () => [...document.querySelectorAll('#week-content .week-day')].map(
            (day) => [...day.querySelectorAll('.week-window')].map((w) => ({
                                                                       text: w.textContent,
                                                                       title: w.title,
                                                                       top: w.style.top,
                                                                       height: w.style.height,
                                                                       left: w.style.left,
                                                                       width: w.style.width,
                                                                       bg: w.style.background,
                                                                       classes: w.className,
                                                                   })),
            ),
    );
}

test('empty and failing week views', async () => {
    const p = await weekTab({list_blocks: {ok: [block()]}});
    assert.equal(await p.text('#week-content'), 'No schedules yet — add one from a block\'s card.');
    assert.deepEqual(await p.classes('#week-content > *'), ['empty']);
    await p.close();
    const q = await weekTab({list_schedules: {err: 'Could not reach the Wrenmoore daemon.'}});
    assert.deepEqual(await q.texts('#week-content > *'), ['Could not reach the Wrenmoore daemon.']);
    assert.deepEqual(await q.classes('#week-content > *'), ['msg', 'error']);
    await q.close();
});

test('grid: heads, hour labels, column height, windows placed by day and minute', async () => {
    const scheds = [
        schedule({
            id: 1,
            block_id: 1,
            days: 0b1000010,
            start_minute: 960,
            duration_minutes: 480
        }),  // Mon and Sat
        schedule({
            id: 2,
            block_id: 9,
            days: 0b0000100,
            start_minute: 0,
            duration_minutes: 60
        }),  // Tue, block 9
        schedule({
            id: 3,
            block_id: 42,
            days: 0b0000100,
            start_minute: 1380,
            duration_minutes: 120,
            enabled: false
        }),  // past midnight
        schedule({id: 4, block_id: 1, days: 0, start_minute: 60, duration_minutes: 60}),
    ];
    const blocks = [
        block({id: 1, name: 'A'}), block({id: 9, name: 'Nine'}), block({id: 5, name: 'Unscheduled'})
    ];
    const p = await weekTab({list_blocks: {ok: blocks}, list_schedules: {ok: scheds}});
    const shape = await p.page.evaluate(
        () => ({
            heads: [...document.querySelectorAll('#week-content .week-head')].map(
                (h) => h.textContent),
            hours: [...document.querySelectorAll('#week-content .week-hour')].map(
                (h) => [h.textContent, h.style.top]),
            height:
                document.querySelector('#week-content .week-day').getBoundingClientRect().height,
            hourVar: document.querySelector('#week-content .week-scroll')
                         .style.getPropertyValue('--week-hour'),
            legend: [...document.querySelectorAll('#week-content .week-legend-chip')].map(
                (c) => [c.textContent, c.querySelector('.week-legend-swatch').style.background]),
        }));
    assert.deepEqual(shape.heads, ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);
    assert.deepEqual(
        shape.hours.map((h) => h[0]), ['00', '03', '06', '09', '12', '15', '18', '21']);
    assert.equal(shape.hours[4][1], '50%');
    assert.equal(Math.round(shape.height), 528);
    assert.equal(shape.hourVar, '22px');
    assert.deepEqual(shape.legend, [['A', 'rgb(205, 239, 214)'], ['Nine', 'rgb(205, 239, 214)']]);

    const w = await windows(p);
    assert.equal(w[0].length, 1);
    assert.equal(w[5].length, 1, 'Saturday, the sixth column');
    assert.deepEqual([w[2].length, w[3].length, w[4].length, w[6].length], [0, 0, 0, 0]);
    assert.equal(w[0][0].text, 'A 16:00–24:00');
    assert.equal(w[0][0].title, 'A · Mon · 16:00–24:00');
    assert.match(w[0][0].top, /^66\.66/);
    assert.match(w[0][0].height, /^33\.33/);
    assert.equal(w[0][0].left, '0%');
    assert.equal(w[0][0].width, '100%');
    assert.equal(w[0][0].bg, 'rgb(205, 239, 214)');
    const tuesday = w[1];
    assert.equal(tuesday[0].text, 'Nine 00:00–01:00');
    assert.equal(tuesday[0].bg, 'rgb(205, 239, 214)', 'ids 1 and 9 share a colour');
    assert.equal(tuesday[1].text, '#42 23:00–25:00 (off)');
    assert.equal(tuesday[1].title, '#42 · Tue · 23:00–25:00 (disabled)');
    assert.equal(tuesday[1].classes, 'week-window disabled');
    assert.equal(tuesday[1].bg, 'rgb(255, 230, 179)');
    const look = await p.page.evaluate(() => {
        const off = document.querySelector('#week-content .week-window.disabled');
        const style = getComputedStyle(off);
        return {
            opacity: style.opacity,
            border: style.borderTopStyle,
            clip: getComputedStyle(off.parentElement).overflow
        };
    });
    assert.deepEqual(look, {opacity: '0.55', border: 'dashed', clip: 'hidden'});
    await p.close();
});

test('lanes: overlaps split the day\'s column, touching windows share a lane', async () => {
    const onMonday = (id, start, end) =>
        schedule({id, block_id: 1, days: 0b10, start_minute: start, duration_minutes: end - start});
    const onTuesday = (id, start, end) => schedule(
        {id, block_id: 1, days: 0b100, start_minute: start, duration_minutes: end - start});
    const scheds = [
        onMonday(1, 840, 900), onMonday(2, 600, 660), onMonday(3, 540, 720), onTuesday(4, 540, 600),
        onTuesday(5, 600, 660)
    ];
    const p = await weekTab(
        {list_blocks: {ok: [block({id: 1, name: 'A'})]}, list_schedules: {ok: scheds}});
    const w = await windows(p);
    const lane = (x) => [x.text.split(' ')[1], x.left, x.width];
    assert.deepEqual(w[0].map(lane), [
        ['09:00–12:00', '0%', '50%'],
        ['10:00–11:00', '50%', '50%'],
        ['14:00–15:00', '0%', '50%'],
    ]);
    assert.deepEqual(w[1].map(lane), [
        ['09:00–10:00', '0%', '100%'],
        ['10:00–11:00', '0%', '100%'],
    ]);
    await p.close();
});

test('the now line stands on today\'s column; a window click opens the edit dialog', async () => {
    const sched = schedule({id: 4, block_id: 1, name: 'Mornings', days: 0b10});
    const p = await weekTab(
        {list_blocks: {ok: [block({id: 1, name: 'A'})]}, list_schedules: {ok: [sched]}});
    const now = await p.page.evaluate(
        () => [...document.querySelectorAll('#week-content .week-day')].map((d) => {
            const line = d.querySelector('.week-now');
            return line ? [line.style.top, line.title] : null;
        }),
    );
    assert.deepEqual(now, [['43.75%', 'Now — 10:30'], null, null, null, null, null, null]);
    await p.click('#week-content .week-window');
    await p.untilOpen('schedule-dialog');
    assert.equal(await p.text('#schedule-dialog-title'), 'Edit schedule');
    assert.equal(await p.page.inputValue('#schedule-form [name=name]'), 'Mornings');
    await p.close();
});

test(
    'the recorded schedules: overlapping lanes on Monday, one grid after overlapping rebuilds',
    async () => {
        const p =
            await weekTab({list_blocks: {ok: REC.blocks}, list_schedules: {ok: REC.schedules}});
        const monday = (await windows(p))[0];
        // 09:00–12:00 alone in the left lane; 10:00–11:00 and the touching 11:00–12:30 share the
        // right.
        assert.equal(monday.length, 3);
        assert.deepEqual(new Set(monday.map((w) => w.width)), new Set(['50%']));
        assert.deepEqual(monday.map((w) => w.left), ['0%', '50%', '50%']);
        await p.screenshot('week-overlapping-lanes');

        // Two rebuilds in flight: whichever finishes, the tab shows one grid and one legend.
        await p.set('list_schedules', {hold: true});
        await p.page.evaluate(async () => {
            const m = await import('/week.js');
            m.refreshWeekView();
            m.refreshWeekView();
        });
        await p.untilHeld('list_schedules', 2);
        await p.release('list_schedules', {ok: REC.schedules}, {newest: true});
        await p.until(
            () => !!document.querySelector('#week-content .week-grid'), undefined, {what: 'grid'});
        await p.release('list_schedules', {ok: REC.schedules});
        await p.settle();
        assert.deepEqual(
            await p.page.evaluate(
                () =>
                    [document.querySelectorAll('#week-content .week-grid').length,
                     document.querySelectorAll('#week-content .week-legend').length,
        ]),
            [1, 1]);
        await p.close();
    });

test('a window shows only the whole lines its height holds, the last one ending in "…"', async () => {
    const name = 'Social media, news sites and every video site there is';
    // Monday to Thursday: 90, 60, 180 and 20 minutes from 09:00.
    const scheds = [90, 60, 180, 20].map((minutes, i) => schedule({
                                             id: i + 1,
                                             block_id: 1,
                                             days: 1 << (i + 1),
                                             start_minute: 540,
                                             duration_minutes: minutes,
                                         }));
    const p = await weekTab(
        {list_blocks: {ok: [block({id: 1, name})]}, list_schedules: {ok: scheds}});
    await p.screenshot('week-long-names', '#week-content .week-grid');
    const shown = await p.page.evaluate(
        () => [...document.querySelectorAll('#week-content .week-window')].map((w) => {
            const style = getComputedStyle(w);
            const inner = w.clientHeight - parseFloat(style.paddingTop) -
                parseFloat(style.paddingBottom);
            const text = w.firstElementChild;
            const drawn = text.getBoundingClientRect().height;
            return {
                clamp: getComputedStyle(text).webkitLineClamp,
                lines: drawn / parseFloat(style.lineHeight),
                fits: drawn <= inner + 0.5,
                cut: text.scrollHeight > text.clientHeight,
            };
        }));
    // 22 px an hour at 13 px a line: 90 min holds two lines, an hour one, three hours four; a
    // window too short for a line still shows the top of one.
    assert.deepEqual(shown.map((w) => w.clamp), ['2', '1', '4', '1']);
    assert.deepEqual(shown.map((w) => w.lines), [2, 1, 4, 1], JSON.stringify(shown));
    assert.deepEqual(shown.map((w) => w.fits), [true, true, true, false]);
    assert.deepEqual(shown.map((w) => w.cut), [true, true, false, true]);
    await p.close();
});
