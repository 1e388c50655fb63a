// The Stats tab.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {NOT_RUNNING, startSuite, usageStats} from './harness.mjs';
import {screenshot} from './screenshots.mjs';

let suite;
before(async () => {
    suite = await startSuite();
});
after(async () => {
    await suite.close();
});

// 7 January 2030, 10:30 UTC; the page runs in UTC.
const NOW_MS = Date.UTC(2030, 0, 7, 10, 30, 0);
const NOW_S = NOW_MS / 1000;
const TODAY = 719163 + Math.floor(NOW_MS / 86400000);

async function statsTab(stats, extra = {}, {clock = NOW_MS, timezoneId = 'UTC'} = {}) {
    const p =
        await suite.open({clock, timezoneId, replies: {get_usage_stats: {ok: stats}, ...extra}});
    await p.started();
    await p.tab('stats');
    await p.until(
        () => document.getElementById('stats-content').textContent !== 'Loading…', undefined,
        {what: 'stats'});
    return p;
}

function tiles(p) {
    return p.page.evaluate(
        () => [...document.querySelectorAll('.stat-tile')].map(
            (t) => [...t.children].map((c) => [c.className, c.textContent])),
    );
}

test('an empty history', async () => {
    const p = await statsTab(usageStats());
    assert.deepEqual(await tiles(p), [
        [['stat-value', '0 days'], ['stat-label', 'Current streak'], ['stat-sub', 'best: 0']],
        [['stat-value', '0s'], ['stat-label', 'Total focus']],
        [['stat-value', '0'], ['stat-label', 'Sessions completed']],
        [['stat-value', '0'], ['stat-label', 'Apps blocked']],
        [['stat-value', '0'], ['stat-label', 'Temptations resisted']],
    ]);
    assert.deepEqual(
        await p.texts('.stats-section h3'), ['Focus, last 30 days', 'Recent sessions']);
    assert.deepEqual(
        await p.texts('.stats-section .empty'),
        ['No focus sessions recorded yet.', 'No completed sessions yet.']);
    await p.close();
});

test('tiles: streak plural, totals', async () => {
    for (const [streak, text] of [[1, '1 day'], [2, '2 days']]) {
        const p = await statsTab(
            usageStats({
                current_streak: streak,
                longest_streak: 9,
                totals: {focus_secs: 3660, sessions: 12, app_kills: 3, breaks_refused: 4}
            }),
        );
        const t = await tiles(p);
        assert.deepEqual(t[0][0], ['stat-value', text]);
        assert.deepEqual(t[0][2], ['stat-sub', 'best: 9']);
        assert.deepEqual(t.slice(1).map((x) => x[0][1]), ['1h 1m', '12', '3', '4']);
        await p.close();
    }
});

const dayStat = (day, focus_secs, sessions_completed) => ({
    day,
    focus_secs,
    sessions_completed,
    breaks_taken: 0,
    break_secs: 0,
    breaks_refused: 0,
    app_kills: 0
});
const session = (name, origin, endedAt, duration_secs = 1500) => ({
    block_id: 1,
    name,
    started_at_unix: endedAt - duration_secs,
    ended_at_unix: endedAt,
    origin,
    duration_secs
});

function bars(p) {
    return p.page.evaluate(
        () => [...document.querySelectorAll('.day-bars .day-bar')].map(
            (b) => [b.title, b.querySelector('.day-bar-fill').style.height]),
    );
}

function sessionRows(p) {
    return p.page.evaluate(
        () => [...document.querySelectorAll('.session-row')].map(
            (r) =>
                [r.querySelector('.session-name').textContent,
                 r.querySelector('.session-meta').textContent]),
    );
}

test('day bars: heights against the busiest day, tooltips with day labels', async () => {
    const day = (ago, focus_secs, sessions_completed) =>
        dayStat(TODAY - ago, focus_secs, sessions_completed);
    const p = await statsTab(
        usageStats({days: [day(45, 36000, 3), day(2, 30, 1), day(1, 0, 0), day(0, 600, 1)]}));
    assert.deepEqual(await bars(p), [
        ['45d ago: 10h · 3 sessions', '100%'],
        ['2d ago: 30s · 1 session', '2%'],
        ['yesterday: 0s · 0 sessions', '0%'],
        ['today: 10m · 1 session', '2%'],
    ]);
    await p.close();

    const q = await statsTab(usageStats({days: [day(0, 600, 1)]}));
    assert.deepEqual(await bars(q), [['today: 10m · 1 session', '100%']]);
    await q.close();
});

test('sessions: newest first, origins, times ago by the page\'s clock', async () => {
    const p = await statsTab(
        usageStats({
            sessions: [
                session('Eight days', 'manual', NOW_S - 8 * 86400),
                session('Six days', 'manual', NOW_S - 6 * 86400 - 86399),
                session('Three days', 'pomodoro', NOW_S - 3 * 86400),
                session('Two hours', 'schedule', NOW_S - 130 * 60),
                session('Minutes', 'manual', NOW_S - 5 * 60 - 59),
                session('<b>Just</b>', 'manual', NOW_S - 45),
            ],
        }),
    );
    assert.deepEqual(await sessionRows(p), [
        ['<b>Just</b>', '25m · manual · just now'],
        ['Minutes', '25m · manual · 5m ago'],
        ['Two hours', '25m · scheduled · 2h ago'],
        ['Three days', '25m · manual · 3d ago'],
        ['Six days', '25m · manual · 6d ago'],
        ['Eight days', '25m · manual · 30/12/2029'],
    ]);
    assert.equal(
        await p.page.evaluate(() => document.querySelectorAll('#stats-content b').length), 0);
    await p.close();
});

test('thirty entries over two months: thirty bars, the oldest far beyond 30 days', async () => {
    const days = Array.from(
        {length: 30}, (_, i) => dayStat(TODAY - 58 + 2 * i, 600 * ((i * 7) % 11), i % 4));
    const sessions = [
        session('Deep work', 'pomodoro', NOW_S - 3 * 86400, 6000),
        session('Mornings', 'schedule', NOW_S - 130 * 60, 10800),
        session('Social', 'manual', NOW_S - 45, 1800),
    ];
    const p = await statsTab(usageStats({
        days,
        sessions,
        current_streak: 3,
        longest_streak: 12,
        totals: {focus_secs: 178200, sessions: 41, app_kills: 17, breaks_refused: 5},
    }));
    const b = await bars(p);
    assert.equal(b.length, 30);
    assert.deepEqual(b[0], ['58d ago: 0s · 0 sessions', '0%']);
    assert.deepEqual(b[29], ['today: 50m · 1 session', '50%']);
    assert.deepEqual(await sessionRows(p), [
        ['Social', '30m · manual · just now'],
        ['Mornings', '3h · scheduled · 2h ago'],
        ['Deep work', '1h 40m · manual · 3d ago'],
    ]);
    await screenshot(p, 'stats');
    await p.close();
});

test('today and yesterday follow the local calendar in UTC−8 and UTC+14', async () => {
    // Local 7 January 2030 at 00:30 and at 23:30, in zones where that local day begins or ends
    // on another UTC date.
    const localDay = 719163 + Date.UTC(2030, 0, 7) / 86400000;
    const statsAt = (nowS) => usageStats({
        days:
            [dayStat(localDay - 2, 60, 1), dayStat(localDay - 1, 0, 0), dayStat(localDay, 600, 1)],
        sessions: [
            session('Eight days', 'manual', nowS - 8 * 86400),
            session('Today', 'schedule', nowS - 120),
        ],
    });
    for (const [zone, offsetHours] of [['America/Los_Angeles', -8], ['Pacific/Kiritimati', 14]]) {
        const instants =
            [[0, 30], [23, 30]].map(([h, m]) => Date.UTC(2030, 0, 7, h, m) - offsetHours * 3600000);
        const p =
            await statsTab(statsAt(instants[0] / 1000), {}, {clock: instants[0], timezoneId: zone});
        for (const [i, nowMs] of instants.entries()) {
            const what = `${zone} ${new Date(nowMs).toISOString()}`;
            if (i > 0) {
                // Later the same local day: the page's clock moves on and the tab is shown again.
                const loads = await p.count('get_usage_stats');
                await p.page.clock.setSystemTime(nowMs);
                await p.set('get_usage_stats', {ok: statsAt(nowMs / 1000)});
                await p.tab('stats');
                await p.untilCalls('get_usage_stats', loads + 1);
                await p.settle();
            }
            assert.equal(await p.call('/stats.js', 'todayDayNumber'), localDay, what);
            assert.deepEqual(
                (await bars(p)).map((x) => x[0]),
                ['2d ago: 1m · 1 session', 'yesterday: 0s · 0 sessions', 'today: 10m · 1 session'],
                what);
            // A date beyond a week is the local calendar date of the session's end.
            assert.deepEqual(
                await sessionRows(p),
                [
                    ['Today', '25m · scheduled · 2m ago'],
                    ['Eight days', '25m · manual · 30/12/2029']
                ],
                what);
        }
        await p.close();
    }
});

test('today\'s day number and the ago labels', async () => {
    const p = await suite.open({clock: NOW_MS});
    await p.started();
    const out = await p.page.evaluate(async () => {
        const m = await import('/stats.js');
        return {
            today: m.todayDayNumber(),
            labels: [m.dayAgoLabel(10, 10), m.dayAgoLabel(9, 10), m.dayAgoLabel(1, 40)],
            future: m.formatTimeAgo(Date.now() / 1000 + 600)
        };
    });
    assert.deepEqual(
        out, {today: TODAY, labels: ['today', 'yesterday', '39d ago'], future: 'just now'});
    await p.close();
});

test('follows the poll only while shown; a failure replaces everything', async () => {
    const p = await statsTab(usageStats());
    await p.page.clock.runFor(5000);
    await p.untilCalls('get_usage_stats', 2);
    await p.tab('status');
    await p.page.clock.runFor(10000);
    await p.untilCalls('get_status', 5);
    await p.settle();
    assert.equal(await p.count('get_usage_stats'), 2);
    await p.set('get_usage_stats', {err: NOT_RUNNING});
    await p.tab('stats');
    await p.untilText('#stats-content > p', NOT_RUNNING);
    assert.deepEqual(await p.classes('#stats-content > p'), ['msg', 'error']);
    assert.equal(
        await p.page.evaluate(() => document.getElementById('stats-content').children.length), 1);
    await p.close();
});
