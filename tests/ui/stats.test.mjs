// The Stats tab.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {NOT_RUNNING, startSuite, usageStats} from './harness.mjs';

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

async function statsTab(stats, extra = {}) {
    const p = await suite.open({clock: NOW_MS, replies: {get_usage_stats: {ok: stats}, ...extra}});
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

test('day bars: heights against the busiest day, tooltips with day labels', async () => {
    const day = (ago, focus_secs, sessions_completed) => ({
        day: TODAY - ago,
        focus_secs,
        sessions_completed,
        breaks_taken: 0,
        break_secs: 0,
        breaks_refused: 0,
        app_kills: 0
    });
    const p = await statsTab(
        usageStats({days: [day(45, 36000, 3), day(2, 30, 1), day(1, 0, 0), day(0, 600, 1)]}));
    const bars = await p.page.evaluate(
        () => [...document.querySelectorAll('.day-bars .day-bar')].map(
            (b) => [b.title, b.querySelector('.day-bar-fill').style.height]),
    );
    assert.deepEqual(bars, [
        ['45d ago: 10h · 3 sessions', '100%'],
        ['2d ago: 30s · 1 session', '2%'],
        ['yesterday: 0s · 0 sessions', '0%'],
        ['today: 10m · 1 session', '2%'],
    ]);
    await p.close();

    const q = await statsTab(usageStats({days: [day(0, 600, 1)]}));
    assert.deepEqual(
        await q.page.evaluate(
            () => [...document.querySelectorAll('.day-bar')].map(
                (b) => [b.title, b.firstChild.style.height])),
        [['today: 10m · 1 session', '100%']],
    );
    await q.close();
});

test('sessions: newest first, origins, times ago by the page\'s clock', async () => {
    const s = (name, origin, ago) => ({
        block_id: 1,
        name,
        started_at_unix: NOW_S - ago - 60,
        ended_at_unix: NOW_S - ago,
        origin,
        duration_secs: 1500
    });
    const p = await statsTab(
        usageStats({
            sessions: [
                s('Eight days', 'manual', 8 * 86400),
                s('Three days', 'pomodoro', 3 * 86400),
                s('Two hours', 'schedule', 130 * 60),
                s('Minutes', 'manual', 5 * 60 + 59),
                s('<b>Just</b>', 'manual', 45),
            ],
        }),
    );
    const rows = await p.page.evaluate(
        () => [...document.querySelectorAll('.session-row')].map(
            (r) =>
                [r.querySelector('.session-name').textContent,
                 r.querySelector('.session-meta').textContent]),
    );
    const date = await p.page.evaluate(
        (t) => new Date(t * 1000).toLocaleDateString(undefined, {dateStyle: 'short'}),
        NOW_S - 8 * 86400);
    assert.deepEqual(rows, [
        ['<b>Just</b>', '25m · manual · just now'],
        ['Minutes', '25m · manual · 5m ago'],
        ['Two hours', '25m · scheduled · 2h ago'],
        ['Three days', '25m · manual · 3d ago'],
        ['Eight days', `25m · manual · ${date}`],
    ]);
    assert.equal(
        await p.page.evaluate(() => document.querySelectorAll('#stats-content b').length), 0);
    await p.close();
});

test('today\'s day number and the ago labels', async () => {
    const p = await suite.open({clock: NOW_MS});
    await p.started();
    const out = await p.page.evaluate(async () => {
        const m = await import('/main.js');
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
