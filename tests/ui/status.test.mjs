// Status view: active-block cards, allowance texts, countdowns on the daemon's clock, failures.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {active, allowanceEntry, artefactDir, block, env, health, NOT_RUNNING, NOW, REC, startSuite, status,} from './harness.mjs';

let suite;
before(async () => {
    suite = await startSuite();
});
after(async () => {
    await suite.close();
});

// The page's clock at NOW on the daemon's clock; tests that need the two apart move one.
const AT_NOW = NOW * 1000;

function cards(p) {
    return p.page.evaluate(
        () => [...document.querySelectorAll('#status-content .active-banner')].map(
            (c) => ({
                heading: c.querySelector('h3').textContent,
                tag: c.querySelector('.origin') ? c.querySelector('.origin').textContent : null,
                countdown: c.querySelector('.countdown').textContent,
                meta: c.querySelector('.meta-line').textContent,
                onBreak: c.querySelector('.on-break') ? c.querySelector('.on-break').textContent :
                                                        null,
                breakRow: !!c.querySelector('.break-row'),
            })),
    );
}

test('cards: origin tags, counts, order, note; the countdown is drawn at once', async () => {
    const pomo = block({id: 3, name: 'Pomo <b>', apps: [{kind: 'basename', name: 'steam'}]});
    const s = status({
        active: [
            active(
                block({id: 2, name: 'Sched', domains: ['a.com', 'b.com']}),
                {originator: {kind: 'schedule', schedule_id: 9}}),
            active(pomo, {originator: {kind: 'pomodoro'}, ends_at_unix: NOW + 360000}),
            active(block({id: 4, name: 'Orphan'}), {originator: {kind: 'pomodoro'}}),
            active(block({id: 5, name: 'Manual', domains: []})),
        ],
        pomodoro: {
            block_id: 3,
            phase: 'focus',
            phase_ends_unix: NOW + 60,
            cycle_index: 0,
            cycles_total: 2
        },
    });
    const p = await suite.open({clock: AT_NOW, replies: {get_status: {ok: s}}});
    await p.started();
    assert.deepEqual(await cards(p), [
        {
            heading: 'Blocking: Sched (scheduled)',
            tag: '(scheduled)',
            countdown: '01:00:00',
            meta: '2 domain(s), 0 app(s)',
            onBreak: null,
            breakRow: false
        },
        {
            heading: 'Blocking: Pomo <b> (pomodoro)',
            tag: '(pomodoro)',
            countdown: '100:00:00',
            meta: '1 domain(s), 1 app(s)',
            onBreak: null,
            breakRow: false
        },
        {
            heading: 'Blocking: Orphan',
            tag: null,
            countdown: '01:00:00',
            meta: '1 domain(s), 0 app(s)',
            onBreak: null,
            breakRow: false
        },
        {
            heading: 'Blocking: Manual',
            tag: null,
            countdown: '01:00:00',
            meta: '0 domain(s), 0 app(s)',
            onBreak: null,
            breakRow: false
        },
    ]);
    // Names are text, never markup.
    assert.equal(
        await p.page.evaluate(() => document.querySelectorAll('#status-content b').length), 0);
    assert.equal(
        await p.text('#status-content > p.note'),
        'Active blocks cannot be cancelled. They end automatically when their timer or schedule window closes.',
    );
    await p.close();
});

test(
    'break area: on-break line for a running break, break row once it is past, none for a pomodoro block',
    async () => {
        const perDay = {kind: 'per_day', secs: 1800};
        const b1 = block({id: 1, name: 'OnBreak', allowance: perDay, allowance_secs_per_day: 1800});
        const b2 = block({id: 2, name: 'Past', allowance: perDay, allowance_secs_per_day: 1800});
        const b3 = block({id: 3, name: 'Pomo', allowance: perDay, allowance_secs_per_day: 1800});
        const s = status({
            active: [
                active(b1, {break_until_unix: NOW + 125}), active(b2, {break_until_unix: NOW - 5}),
                active(b3)
            ],
            allowance:
                [allowanceEntry(1, perDay), allowanceEntry(2, perDay), allowanceEntry(3, perDay)],
            pomodoro: {
                block_id: 3,
                phase: 'break',
                phase_ends_unix: NOW + 60,
                cycle_index: 0,
                cycles_total: 2
            },
        });
        const p = await suite.open({clock: AT_NOW, replies: {get_status: {ok: s}}});
        await p.started();
        const c = await cards(p);
        assert.equal(c[0].onBreak, 'On break — resumes in 00:02:05');
        assert.equal(c[0].breakRow, false);
        assert.equal(c[1].onBreak, null);
        assert.equal(c[1].breakRow, true);
        assert.equal(c[2].breakRow, false);
        assert.equal(c[2].onBreak, null);
        await p.close();
    });

test(
    'allowance derived from the older per-day field; nothing for 0; 59 s left counts as none',
    async () => {
        const withDaily = block({id: 1, name: 'Daily', allowance_secs_per_day: 1800});
        const without = block({id: 2, name: 'None', allowance_secs_per_day: 0});
        const nearlyOut = block({id: 3, name: 'Nearly'});
        const perDay = {kind: 'per_day', secs: 600};
        const s = status({
            active: [active(withDaily), active(without), active(nearlyOut)],
            allowance: [allowanceEntry(3, perDay, {remaining_secs: 59})],
            allowance_used: [{block_id: 1, day: 739000, used_secs: 600}],
        });
        const p = await suite.open({clock: AT_NOW, replies: {get_status: {ok: s}}});
        await p.started();
        const rows = await p.page.evaluate(
            () => [...document.querySelectorAll('#status-content .active-banner')].map((c) => {
                const row = c.querySelector('.break-row');
                if (!row) return null;
                return {
                    budget: row.querySelector('.break-budget').textContent,
                    left: row.querySelector('.break-left').textContent,
                    button: row.querySelector('.break-btn').disabled,
                    field: row.querySelector('.break-min').disabled,
                };
            }),
        );
        assert.deepEqual(rows, [
            {budget: 'up to 30 min/day', left: '20 min left today', button: false, field: false},
            null,
            {
                budget: 'up to 10 min/day',
                left: 'no allowance left today',
                button: true,
                field: true
            },
        ]);
        await p.close();
    });

test('allowance texts', async () => {
    const p = await suite.open();
    await p.started();
    const out = await p.page.evaluate(async () => {
        const m = await import('/format.js');
        const a = (policy, over) => ({
            block_id: 1,
            policy,
            budget_secs: 0,
            remaining_secs: 0,
            next_free_unix: null,
            next_free_secs: 0,
            ...over
        });
        const rolling = (w) => ({kind: 'rolling_window', secs: 900, window_secs: w});
        const at = m.formatClockTime(1900003600);
        return {
            at,
            windows: [3600, 7200, 5400, 30, 0, 90, 150].map(m.formatWindow),
            budgets: [
                m.allowanceBudgetText({kind: 'per_day', secs: 1799}),
                m.allowanceBudgetText(rolling(5400)),
                m.allowanceBudgetText(rolling(3600)),
                m.allowanceBudgetText({kind: 'per_break', secs: 300}),
                m.allowanceBudgetText({kind: 'none'}),
                m.allowanceBudgetText({kind: 'weird'}),
            ],
            avail: [
                m.availabilityText(a({kind: 'per_break', secs: 60}, {remaining_secs: 0})),
                m.availabilityText(
                    a(rolling(3600),
                      {remaining_secs: 30, next_free_unix: 1900003600, next_free_secs: 30})),
                m.availabilityText(a(rolling(3600), {remaining_secs: 0, next_free_unix: null})),
                m.availabilityText(
                    a(rolling(3600),
                      {remaining_secs: 600, next_free_unix: 1900003600, next_free_secs: 90})),
                m.availabilityText(a(rolling(3600), {remaining_secs: 600})),
                m.availabilityText(a({kind: 'per_day', secs: 600}, {remaining_secs: 125})),
            ],
        };
    });
    assert.match(out.at, /^\d\d:\d\d$/);
    assert.deepEqual(
        out.windows, ['hour', '2 hours', '90 min', '1 min', '0 hours', '2 min', '3 min']);
    assert.deepEqual(out.budgets, [
        'up to 29 min/day',
        'up to 15 min per rolling 90 min',
        'up to 15 min per rolling hour',
        '5 min per break',
        '',
        '',
    ]);
    assert.deepEqual(out.avail, [
        {text: '', exhausted: false},
        {text: `no break time left — 1 min returns at ${out.at}`, exhausted: true},
        {text: 'no allowance left today', exhausted: true},
        {text: `10 min available now · +2 min at ${out.at}`, exhausted: false},
        {text: '10 min available now', exhausted: false},
        {text: '2 min left today', exhausted: false},
    ]);
    await p.close();
});

test('formatHms, formatClockTime and the versions line', async () => {
    const p = await suite.open();
    await p.started();
    const out = await p.page.evaluate(async () => {
        const m = await import('/format.js');
        const versions = await import('/health.js');
        const h = (over) => ({
            daemon_version: '0.6.1',
            daemon_exe: '/usr/bin/wrenmoored',
            install_kind: 'package',
            ...over
        });
        return {
            hms: [360000, 3661, 59.9, 0, -5].map(m.formatHms),
            clock: m.formatClockTime(Date.UTC(2030, 0, 1, 7, 5, 59) / 1000),
            about: [
                versions.aboutLine('0.6.1', null),
                versions.aboutLine(null, h({daemon_version: ''})),
                versions.aboutLine('', h()),
                versions.aboutLine('0.6.1', h({daemon_exe: ''})),
            ],
        };
    });
    assert.deepEqual(out.hms, ['100:00:00', '01:01:01', '00:00:59', '00:00:00', '00:00:00']);
    assert.equal(out.clock, '07:05');
    assert.deepEqual(out.about, [
        'Wrenmoore 0.6.1 · daemon unreachable',
        'Wrenmoore · daemon: older version (no health reporting)',
        'Wrenmoore · daemon 0.6.1 (/usr/bin/wrenmoored)',
        'Wrenmoore 0.6.1 · daemon 0.6.1 (package)',
    ]);
    await p.close();
});

test('health diagnostics line', async () => {
    const p = await suite.open();
    await p.started();
    const line = (over) => p.page.evaluate(
        async (h) => (await import('/health.js')).healthDiagnosticsLine({health: h}), health(over));
    assert.equal(
        await line({}),
        'Enforcement — DoH block (nft): ok · /etc/hosts lock: locked · instant-break proxy: holding · re-applies since daemon start: hosts 0, nft 0',
    );
    const table = [
        [{nft: {kind: 'failed', reason: 'x'}}, 'DoH block (nft): FAILED ·'],
        [{nft: {kind: 'stale_table', reason: 'busy'}}, 'DoH block (nft): stale table (busy) ·'],
        [{nft: {kind: 'not_applicable'}}, 'DoH block (nft): not applicable ·'],
        [{nft: {kind: 'unknown'}}, 'DoH block (nft): unknown ·'],
        [{hosts: {kind: 'unlocked', reason: 'ext4'}}, '/etc/hosts lock: NOT locked ·'],
        [{hosts: {kind: 'not_applicable'}}, '/etc/hosts lock: not applicable ·'],
        [{hosts: {kind: 'unknown'}}, '/etc/hosts lock: unknown ·'],
        [
            {proxy: 'degraded', hosts_reapplies: 3, nft_reinstalls: 2},
            'instant-break proxy: degraded · re-applies since daemon start: hosts 3, nft 2'
        ],
    ];
    for (const [over, part] of table)
        assert.ok((await line(over)).includes(part), `${JSON.stringify(over)} → ${part}`);
    await p.close();
});

test('countdowns follow the daemon\'s clock through the offset, ahead or behind', async () => {
    for (const skewSecs of [-7200, 0, 86400 + 13]) {
        const s = status({active: [active(block(), {ends_at_unix: NOW + 3600})]});
        const p = await suite.open({
            clock: (NOW + skewSecs) * 1000,
            replies: {get_status: {ok: s, daemonSkew: -skewSecs}}
        });
        await p.started();
        assert.equal(await p.text('.countdown'), '01:00:00');
        await p.page.clock.runFor(1000);
        await p.untilText('.countdown', '00:59:59');
        await p.page.clock.runFor(60000);
        await p.untilText('.countdown', '00:58:59');
        await p.close();
    }
});

test('the tick timer stops on a reply without blocks and starts again with one', async () => {
    const s = status({active: [active(block(), {ends_at_unix: NOW + 3600})]});
    const p = await suite.open({clock: AT_NOW, replies: {get_status: {ok: s}}});
    await p.started();
    await p.page.clock.runFor(2000);
    await p.untilText('.countdown', '00:59:58');
    await p.set('get_status', {ok: status({now_unix: NOW + 5})});
    await p.page.clock.runFor(3000);
    await p.untilText(
        '#status-content p.empty',
        'No active block. Pick one from "Block list" to start, or set up a schedule.');
    assert.equal(
        await p.page.evaluate(() => document.querySelectorAll('.active-banner').length), 0);
    await p.set(
        'get_status',
        {ok: status({now_unix: NOW + 10, active: [active(block(), {ends_at_unix: NOW + 70})]})});
    await p.page.clock.runFor(5000);
    await p.untilText('.countdown', '00:01:00');
    await p.page.clock.runFor(1000);
    await p.untilText('.countdown', '00:00:59');
    await p.close();
});

test('a run-out countdown polls 500 ms later only when no card has time left', async () => {
    const two = (firstEnds, secondEnds) => status({
        active: [
            active(block({id: 1}), {ends_at_unix: firstEnds}),
            active(block({id: 2, name: 'B'}), {ends_at_unix: secondEnds})
        ],
    });
    const p = await suite.open(
        {clock: AT_NOW, replies: {get_status: {ok: two(NOW + 1, NOW + 3600), daemonSkew: 0}}});
    await p.started();
    await p.page.clock.runFor(3000);
    await p.settle();
    assert.equal(await p.count('get_status'), 1, 'one card still running: no extra refresh');
    assert.deepEqual(await p.texts('.countdown'), ['00:00:00', '00:59:57']);
    await p.set('get_status', {ok: two(NOW + 6, NOW + 7), daemonSkew: 0});
    await p.page.clock.runFor(2000);  // the 5 s poll
    await p.untilCalls('get_status', 2);
    await p.page.clock.runFor(1000);  // 6 s: the second card has a second left
    await p.settle();
    assert.equal(await p.count('get_status'), 2);
    await p.page.clock.runFor(1000);  // 7 s: both ran out, a refresh follows at 7.5 s
    await p.settle();
    assert.equal(await p.count('get_status'), 2);
    await p.page.clock.runFor(500);
    await p.untilCalls('get_status', 3);
    await p.page.clock.runFor(1000);  // and another every tick while they stay listed
    await p.untilCalls('get_status', 4);
    await p.close();
});

test('a break that ends shows Break ending… and refreshes 500 ms later', async () => {
    const perDay = {kind: 'per_day', secs: 1800};
    const b = block({allowance: perDay});
    const s = status(
        {active: [active(b, {break_until_unix: NOW + 2})], allowance: [allowanceEntry(1, perDay)]});
    const p = await suite.open({clock: AT_NOW, replies: {get_status: {ok: s}}});
    await p.started();
    await p.page.clock.runFor(1000);
    await p.untilText('.on-break', 'On break — resumes in 00:00:01');
    await p.set('get_status', {
        ok: status({now_unix: NOW + 2, active: [active(b)], allowance: [allowanceEntry(1, perDay)]})
    });
    await p.page.clock.runFor(1000);
    await p.untilText('.on-break', 'Break ending…');
    await p.page.clock.runFor(499);
    await p.settle();
    assert.equal(await p.count('get_status'), 1);
    await p.page.clock.runFor(1);
    await p.until(
        () => !!document.querySelector('.break-row'), undefined, {what: 'break row after refresh'});
    await p.close();
});

test(
    'while a break field has the focus, polls leave the cards alone and the typed value stays',
    async () => {
        const perDay = {kind: 'per_day', secs: 1800};
        const s = status(
            {active: [active(block({allowance: perDay}))], allowance: [allowanceEntry(1, perDay)]});
        const p = await suite.open({clock: AT_NOW, replies: {get_status: {ok: s}}});
        await p.started();
        await p.page.fill('.break-min', '12');
        await p.set('get_status', {
            ok: status({
                now_unix: NOW + 5,
                active: [active(block({name: 'Renamed', allowance: perDay}))],
                allowance: [allowanceEntry(1, perDay)]
            })
        });
        await p.page.clock.runFor(5000);
        await p.untilCalls('get_status', 2);
        await p.settle();
        assert.equal(await p.page.inputValue('.break-min'), '12');
        assert.equal(await p.text('.active-banner h3'), 'Blocking: Social');
        // The countdowns keep ticking on the cards already drawn.
        assert.equal(await p.text('.countdown'), '00:59:55');
        await p.page.evaluate(() => document.activeElement.blur());
        await p.page.clock.runFor(5000);
        await p.untilText('.active-banner h3', 'Blocking: Renamed');
        await p.close();
    });

test(
    'a failed poll: message, unreachable daemon, no health banner, countdowns stopped',
    async () => {
        const s = status({
            active: [active(block())],
            health: health({hosts: {kind: 'unlocked', reason: 'no chattr'}}),
        });
        const p =
            await suite.open({clock: AT_NOW, replies: {get_status: {ok: s}, app_env: {ok: env()}}});
        await p.started();
        assert.equal(await p.hidden('#health-banner'), false);
        await p.set('get_status', {err: 'read: early eof'});
        await p.page.clock.runFor(5000);
        await p.untilText('#status-content p.msg.error', 'read: early eof');
        assert.equal(await p.text('#about-line'), 'Wrenmoore 0.6.1 · daemon unreachable');
        assert.equal(await p.hidden('#health-banner'), true);
        const polls = await p.count('get_status');
        await p.page.clock.runFor(4000);
        await p.settle();
        assert.equal(
            await p.count('get_status'), polls, 'no ticks schedule refreshes once stopped');
        // A message that names neither connection condition opens no dialog.
        assert.equal(await p.isOpen('firstrun-dialog'), false);
        await p.close();
    });

test('a failed poll while the daemon is not running still shows the text unchanged', async () => {
    const p = await suite.open({replies: {get_status: {err: NOT_RUNNING}}});
    await p.untilText('#status-content p', NOT_RUNNING);
    await p.close();
});

test(
    'with the page clock 1000 s behind, a block ending at now + 3723 counts 01:02:03, 01:02:02',
    async () => {
        const s = status({active: [active(block(), {ends_at_unix: NOW + 3723})]});
        const p = await suite.open({clock: (NOW - 1000) * 1000, replies: {get_status: {ok: s}}});
        await p.started();
        assert.equal(await p.text('.countdown'), '01:02:03');
        await p.page.clock.runFor(1000);
        await p.untilText('.countdown', '01:02:02');
        await p.close();

        // A countdown that runs out asks again 500 ms later.
        const ending = status({active: [active(block(), {ends_at_unix: NOW + 1})]});
        const q =
            await suite.open({clock: (NOW - 1000) * 1000, replies: {get_status: {ok: ending}}});
        await q.started();
        await q.page.clock.runFor(1000);
        await q.untilText('.countdown', '00:00:00');
        await q.page.clock.runFor(499);
        await q.settle();
        assert.equal(await q.count('get_status'), 1);
        await q.page.clock.runFor(1);
        await q.untilCalls('get_status', 2);
        const [first, second] = await q.calls('get_status');
        assert.equal(second.at - first.at, 1500);
        await q.close();
    });

test('the recorded status: one card per active block, in the daemon\'s order', async () => {
    const s = REC.status_active;
    const p = await suite.open({clock: s.now_unix * 1000, replies: {get_status: {ok: s}}});
    await p.started();
    const drawn = await cards(p);
    assert.deepEqual(drawn.map((c) => c.heading), s.active.map((a) => `Blocking: ${a.block.name}`));
    assert.deepEqual(
        drawn.map((c) => c.meta),
        s.active.map((a) => `${a.block.domains.length} domain(s), ${a.block.apps.length} app(s)`));
    assert.deepEqual(drawn.map((c) => c.countdown), s.active.map((a) => {
        const r = a.ends_at_unix - s.now_unix;
        const two = (n) => String(n).padStart(2, '0');
        return `${two(Math.floor(r / 3600))}:${two(Math.floor(r % 3600 / 60))}:${two(r % 60)}`;
    }));
    // The block on a break shows its line; "no breaks" has no break area; the others a row.
    const onBreak =
        s.active.map((a) => a.break_until_unix !== null && a.break_until_unix > s.now_unix);
    assert.deepEqual(drawn.map((c) => c.onBreak !== null), onBreak);
    assert.deepEqual(
        drawn.map((c) => c.breakRow),
        s.active.map((a, i) => !onBreak[i] && a.allowance.kind !== 'none'));
    await p.screenshot('status-cards');
    await p.close();

    const dark = await suite.open(
        {clock: s.now_unix * 1000, colorScheme: 'dark', replies: {get_status: {ok: s}}});
    await dark.started();
    await dark.screenshot('status-dark');
    await dark.close();
});

test(
    '50 active blocks: a figure of drawing and ticking; a tick changes only countdowns, reads no layout',
    async () => {
        const perDay = {kind: 'per_day', secs: 1800};
        const blocks = Array.from(
            {length: 50}, (_, i) => block({
                              id: i + 1,
                              name: `Block ${i + 1}`,
                              domains: ['a.example', 'b.example'],
                              allowance: perDay,
                              allowance_secs_per_day: 1800,
                              lock: ['normal', 'password_breaks', 'challenge_breaks'][i % 3],
                          }));
        const s = status({
            active: blocks.map((b, i) => active(b, {
                                   ends_at_unix: NOW + 600 + i * 60,
                                   break_until_unix: i % 10 === 0 ? NOW + 120 : null,
                               })),
            allowance: blocks.map((b) => allowanceEntry(b.id, perDay, {remaining_secs: 1200})),
        });
        // The real clock: playwright's fake one would stand in for performance.now as well.
        const p = await suite.open({replies: {get_status: {ok: s}}});
        await p.started();
        const figures = await p.page.evaluate(async () => {
            const {refreshStatus} = await import('/status.js');
            const {tickCountdowns} = await import('/clock.js');
            const content = document.getElementById('status-content');
            const bridge = window.webkit.messageHandlers.wrenmoore;
            // From the reply arriving to the frame that shows the new cards, ten times.
            const draws = [];
            for (let i = 0; i < 60; i++) {
                let arrived = 0;
                const post = bridge.postMessage;
                bridge.postMessage = (msg) => post.call(bridge, msg).then((reply) => {
                    if (msg.cmd === 'get_status') arrived = performance.now();
                    return reply;
                });
                await refreshStatus();
                const drawn = performance.now();
                // Style and layout of the new cards, which the browser would do before painting.
                void content.offsetHeight;
                const laidOut = performance.now();
                bridge.postMessage = post;
                await new Promise((resolve) => requestAnimationFrame(() => resolve()));
                draws.push({
                    script: drawn - arrived,
                    layout: laidOut - arrived,
                    frame: performance.now() - arrived,
                });
            }
            // One tick, timed over many runs with every countdown text changing each time.
            const countdowns = [...content.querySelectorAll('.countdown, .on-break')];
            const ticks = [];
            for (let i = 0; i < 200; i++) {
                for (const c of countdowns)
                    c.firstChild.data = 'x';
                const t0 = performance.now();
                tickCountdowns();
                ticks.push(performance.now() - t0);
            }
            ticks.sort((a, b) => a - b);
            // What a tick changes.
            const changes = [];
            const observer = new MutationObserver((records) => {
                for (const r of records) {
                    const node = r.type === 'characterData' ? r.target.parentElement : r.target;
                    changes.push([r.type, node.className]);
                }
            });
            observer.observe(
                content, {subtree: true, childList: true, characterData: true, attributes: true});
            for (const c of countdowns)
                c.firstChild.data = 'x';
            observer.takeRecords();
            tickCountdowns();
            changes.push(...observer.takeRecords().map(
                (r) =>
                    [r.type,
                     (r.type === 'characterData' ? r.target.parentElement : r.target).className,
            ]));
            observer.disconnect();
            // A tick that read layout would force one each time it follows a change.
            const reads = [];
            const watch = (proto, names) => {
                for (const name of names) {
                    const d = Object.getOwnPropertyDescriptor(proto, name);
                    if (!d) continue;
                    const wrapped = d.get ? {
                        ...d,
                        get() {
                            reads.push(name);
                            return d.get.call(this);
                        },
                    } :
                                            {
                                                ...d,
                                                value(...a) {
                                                    reads.push(name);
                                                    return d.value.apply(this, a);
                                                },
                                            };
                    Object.defineProperty(proto, name, wrapped);
                }
            };
            watch(
                HTMLElement.prototype,
                ['offsetTop', 'offsetLeft', 'offsetWidth', 'offsetHeight', 'innerText', 'focus']);
            watch(Element.prototype, [
                'getBoundingClientRect', 'getClientRects', 'clientWidth', 'clientHeight',
                'scrollTop', 'scrollHeight'
            ]);
            const getComputed = window.getComputedStyle;
            window.getComputedStyle = (...a) => {
                reads.push('getComputedStyle');
                return getComputed(...a);
            };
            for (const c of countdowns)
                c.firstChild.data = 'x';
            tickCountdowns();
            return {
                draws,
                ticks,
                changes,
                reads,
                countdowns: countdowns.length,
                cards: content.querySelectorAll('.active-banner').length
            };
        });
        // And the renderer's own count: a hundred ticks, each after a change, add no layout passes
        // beyond the frames that run meanwhile.
        const cdp = await p.context.newCDPSession(p.page);
        await cdp.send('Performance.enable');
        const layouts = async () => (await cdp.send('Performance.getMetrics'))
                                        .metrics.find((m) => m.name === 'LayoutCount')
                                        .value;
        const before = await layouts();
        await p.page.evaluate(async () => {
            const m = await import('/clock.js');
            const countdowns = [...document.querySelectorAll('#status-content .countdown')];
            for (let i = 0; i < 100; i++) {
                for (const c of countdowns)
                    c.firstChild.data = 'x';
                m.tickCountdowns();
            }
        });
        const forced = (await layouts()) - before;
        assert.ok(forced < 10, `${forced} layout passes during 100 ticks`);
        assert.equal(figures.cards, 50);
        // The first drawing is made with cold caches; the page then redraws on every poll, and of
        // the last 20 of 60 redraws the fastest is the work itself, the median adds what a busy
        // machine takes away.
        const sorted = (xs) => [...xs].sort((a, b) => a - b);
        const warm = figures.draws.slice(-20);
        const scripts = sorted(warm.map((d) => d.script));
        const laidOut = sorted(warm.map((d) => d.layout));
        const frames = sorted(warm.map((d) => d.frame));
        const ticks = figures.ticks;
        const mid = (xs) => xs[Math.floor(xs.length / 2)];
        const figure = {
            firstDrawAndLayout: figures.draws[0].layout,
            drawMin: scripts[0],
            drawMedian: mid(scripts),
            drawAndLayoutMin: laidOut[0],
            drawAndLayoutMedian: mid(laidOut),
            nextFrameMedian: mid(frames),
            tickMin: ticks[0],
            tickMedian: mid(ticks),
            tickP95: ticks[Math.floor(ticks.length * 0.95)],
            loadAverage: os.loadavg()[0],
        };
        console.log(`50 cards: ${JSON.stringify(figure)}`);
        fs.mkdirSync(artefactDir, {recursive: true});
        fs.writeFileSync(
            path.join(artefactDir, 'perf-50-cards.json'), JSON.stringify(figure, null, 1));
        // The timings (aims: 16 ms a draw, 2 ms a tick) are a figure to read, not a verdict: on a
        // loaded machine they say more about the load than about the page.
        assert.deepEqual(
            [...new Set(figures.changes.map((c) => c.join(' ')))].sort(),
            ['characterData countdown', 'characterData on-break']);
        assert.equal(figures.changes.length, figures.countdowns);
        assert.deepEqual(figures.reads, []);
        await p.close();
    });

test('idle polls leave the empty state and the versions line as drawn; a change redraws them',
     async () => {
         const p = await suite.open({clock: AT_NOW});
         await p.started();
         const about = 'Wrenmoore 0.6.1 · daemon 0.6.1 (/usr/local/bin/wrenmoored)';
         assert.equal(await p.text('#about-line'), about);
         const mark = () => p.page.evaluate(() => {
             document.querySelector('#status-content > p.empty').__drawn = true;
             document.getElementById('about-line').firstChild.__drawn = true;
         });
         const kept = () => p.page.evaluate(() => [
             !!document.querySelector('#status-content > p.empty')?.__drawn,
             !!document.getElementById('about-line').firstChild?.__drawn,
         ]);
         await mark();
         await p.page.clock.runFor(10000);
         await p.untilCalls('get_status', 3);
         await p.settle();
         assert.deepEqual(await kept(), [true, true]);

         // A failed poll shows its failure; the next good one draws the empty state afresh.
         await p.set('get_status', {seq: [{err: NOT_RUNNING}, {ok: status()}]});
         await p.page.clock.runFor(5000);
         await p.untilText('#about-line', 'Wrenmoore 0.6.1 · daemon unreachable');
         await p.page.clock.runFor(5000);
         await p.untilText('#about-line', about);
         await p.untilText('#status-content > p.empty',
                           'No active block. Pick one from "Block list" to start, or set up a schedule.');
         assert.equal((await kept())[0], false);
         await p.close();
     });
