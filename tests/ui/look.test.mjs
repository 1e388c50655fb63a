// The page's look at the window's default size (900×640) and its minimum (600×480), light and
// dark: every view is photographed as a test artefact, and the measurable part of the layout is
// asserted: nothing scrolls sideways, the dialogs stay inside the window, the headings leave room
// for the content, and the text of one row keeps one size.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {
    active, allowanceEntry, block, env, NOT_RUNNING, NOW, schedule, startSuite, status, usageStats,
} from './harness.mjs';
import {screenshot} from './screenshots.mjs';

const SIZES = [
    {name: '900x640', width: 900, height: 640},
    {name: '600x480', width: 600, height: 480},
];
const SCHEMES = ['light', 'dark'];
// A name with no break point anywhere.
const LONG_NAME = 'Unbreakable'.repeat(18).slice(0, 200);

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const perDay = {kind: 'per_day', secs: 1800};
const social = block({id: 1, name: 'Social', allowance: perDay, allowance_secs_per_day: 1800});
const news = block({
    id: 2,
    name: LONG_NAME,
    domains: ['news.example.org', 'example.com'],
    allowance: perDay,
    allowance_secs_per_day: 1800,
    lock: 'password_breaks',
});
const games = block({id: 3, name: 'Games', apps: [{kind: 'basename', name: 'steam'}]});

// Several blocks, one of them on a break, one with a password-locked break row.
const busyStatus = status({
    active: [
        active(social, {break_until_unix: NOW + 300}),
        active(news, {originator: {kind: 'schedule', schedule_id: 7}}),
        active(games),
    ],
    allowance: [
        allowanceEntry(1, perDay, {remaining_secs: 1200}),
        allowanceEntry(2, perDay, {remaining_secs: 600}),
    ],
});

const schedules = [
    schedule({id: 7, name: 'Mornings', block_id: 2, start_minute: 540, duration_minutes: 180}),
    schedule({id: 8, name: 'Evenings', block_id: 1, days: 0b1000001, start_minute: 1140,
              duration_minutes: 120, enabled: false}),
];

const stats = usageStats({
    totals: {focus_secs: 45000, sessions: 12, app_kills: 3, breaks_refused: 2},
    current_streak: 3,
    longest_streak: 5,
    days: Array.from({length: 30}, (_, i) => ({
        day: 741124 + i, focus_secs: (i * 977) % 5400, sessions_completed: i % 3,
        breaks_taken: 0, break_secs: 0, breaks_refused: 0, app_kills: 0,
    })),
    sessions: [
        {name: LONG_NAME, duration_secs: 1500, origin: 'pomodoro', ended_at_unix: NOW - 3600,
         started_at_unix: NOW - 5100, block_id: 2},
        {name: 'Social', duration_secs: 3600, origin: 'schedule', ended_at_unix: NOW - 90000,
         started_at_unix: NOW - 93600, block_id: 1},
    ],
});

const IMAGE_LOCAL = env({appimage: true, local_daemon: true});

async function openAt(size, colorScheme, replies = {}) {
    const p = await suite.open({
        viewport: {width: size.width, height: size.height},
        colorScheme,
        clock: NOW * 1000,
        replies: {
            app_env: {ok: IMAGE_LOCAL},
            get_status: {ok: busyStatus},
            list_blocks: {ok: [social, news, games]},
            list_schedules: {ok: schedules},
            get_usage_stats: {ok: stats},
            ...replies,
        },
    });
    await p.started();
    return p;
}

// Every view, reached as a user reaches it; `ready` waits for its content.
const views = {
    async status(p) {
        await p.until(() => document.querySelectorAll('.active-banner').length === 3);
    },
    async 'new-block'(p) {
        await p.tab('new');
        await p.page.selectOption('#new-block-form select[name="allowance_kind"]',
                                  'rolling_window');
    },
    async 'block-list'(p) {
        await p.tab('list');
        await p.until(() => document.querySelectorAll('#block-list > .block-card').length === 3);
        await p.click('#block-list > li:nth-child(2) .sched-summary');
    },
    async week(p) {
        await p.tab('week');
        await p.until(() => !!document.querySelector('#week-content .week-grid'));
    },
    async 'schedule-dialog'(p) {
        await openScheduleWithMessage(p);
    },
    async unlock(p) {
        await p.set('get_status', {ok: status({password_set: true, unlocked: false})});
        await p.page.evaluate(async () => { (await import('/unlock.js')).ensureUnlocked(); });
        await p.untilOpen('unlock-dialog');
    },
    async settings(p) {
        await p.tab('settings');
        await p.until(() => !document.getElementById('service-section').hidden);
    },
    async 'service-remove'(p) {
        await p.set('get_status', {ok: status()});
        await p.tab('settings');
        await p.until(() => !document.getElementById('service-section').hidden);
        await p.click('#service-remove');
        await p.untilOpen('service-remove-dialog');
    },
    async pomodoro(p) {
        await p.set('get_status', {
            ok: status({
                active: [active(games, {originator: {kind: 'pomodoro'}})],
                pomodoro: {block_id: 3, phase: 'focus', phase_ends_unix: NOW + 1200,
                           cycle_index: 1, cycles_total: 4},
            }),
        });
        await p.tab('pomodoro');
        await p.until(() => !!document.querySelector('.pomo-banner'));
    },
    async stats(p) {
        await p.tab('stats');
        await p.until(() => !!document.querySelector('.stat-tiles'));
    },
    async 'first-run'(p) {
        await p.set('get_status', {err: NOT_RUNNING});
        await p.call('/status.js', 'refreshStatus');
        await p.untilOpen('firstrun-dialog');
    },
};

async function openScheduleWithMessage(p) {
    await p.tab('list');
    await p.until(() => document.querySelectorAll('#block-list > .block-card').length === 3);
    await p.set('add_schedule', {err: 'schedule needs at least one weekday'});
    await p.page.evaluate(async () => {
        (await import('/schedule.js')).openScheduleDialog({mode: 'add', blockId: 1}, 'Social');
    });
    await p.untilOpen('schedule-dialog');
    await p.click('#schedule-form button[type="submit"]');
    await p.untilText('#schedule-msg', 'schedule needs at least one weekday');
}

// The window as the user sees it, and the whole page.
async function photograph(p, name) {
    await screenshot(p, name, {fullPage: false});
    await screenshot(p, `${name}-page`);
}

// What every view must hold at every size: nothing wider than the window, and an open dialog
// with its message line inside it.
async function layoutFaults(p) {
    return p.page.evaluate(() => {
        const faults = [];
        const root = document.scrollingElement;
        if (root.scrollWidth > root.clientWidth)
            faults.push(`the page scrolls sideways: ${root.scrollWidth} > ${root.clientWidth}`);
        const inside = (r) => r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight &&
            r.right <= innerWidth;
        for (const dialog of document.querySelectorAll('dialog[open]')) {
            for (const part of [dialog, ...dialog.querySelectorAll('.msg')]) {
                const r = part.getBoundingClientRect();
                if (!inside(r))
                    faults.push(`${part.id || part.tagName} at ${r.top}-${r.bottom} ` +
                                `x ${r.left}-${r.right} leaves the window`);
            }
        }
        return faults;
    });
}

// From the header's bottom to the first thing below the shown section's heading.
function headingRoom(p) {
    return p.page.evaluate(() => {
        const header = document.querySelector('header').getBoundingClientRect();
        const heading = document.querySelector('section.tab.active > h2');
        let next = heading.nextElementSibling;
        while (next && next.getBoundingClientRect().height === 0) next = next.nextElementSibling;
        return next.getBoundingClientRect().top - header.bottom;
    });
}


test('every view at both window sizes, light and dark: screenshots, no sideways scroll, ' +
         'dialogs inside the window, headings close to their content',
     async () => {
         for (const size of SIZES) {
             for (const scheme of SCHEMES) {
                 for (const [view, reach] of Object.entries(views)) {
                     const p = await openAt(size, scheme);
                     await reach(p);
                     await p.settle();
                     await photograph(p, `look-${view}-${size.name}-${scheme}`);
                     const where = `${view} at ${size.name}, ${scheme}`;
                     assert.deepEqual(await layoutFaults(p), [], where);
                     if (!(await p.page.evaluate(() => !!document.querySelector('dialog[open]'))))
                         assert.ok((await headingRoom(p)) <= 80, where);
                     assert.deepEqual(p.errors, [], where);
                     await p.close();
                 }
             }
         }
     });

test('the text of one row keeps one size; the number fields stay 14 px', async () => {
    const p = await openAt(SIZES[1], 'light');
    await views.status(p);
    // The break row of the password-locked block: label, "min", availability and button at the
    // label's 13 px; the lock tag and the hint at their own 12 px.
    const breakRow = await p.page.evaluate((size) => {
        const row = document.querySelectorAll('.break-row')[0];
        const sizes = {};
        for (const child of row.children)
            sizes[child.className || child.textContent] = getComputedStyle(child).fontSize;
        return sizes;
    });
    assert.deepEqual(breakRow, {
        'break-budget': '13px',
        'break-min': '14px',
        min: '13px',
        'break-lock': '12px',
        'break-btn': '13px',
        'break-left': '13px',
        'break-hint': '12px',
    });

    await views['block-list'](p);
    const card = await p.page.evaluate(() => {
        const row = document.querySelector('#block-list > .block-card > .row');
        const [duration, min, start, del, count] = row.children;
        const size = (n) => getComputedStyle(n).fontSize;
        const height = (n) => Math.round(n.getBoundingClientRect().height);
        return {
            sizes: [size(duration), size(min), size(del), size(count)],
            heights: [height(start), height(del)],
        };
    });
    assert.deepEqual(card.sizes, ['14px', '13px', '13px', '13px']);
    assert.equal(card.heights[0], card.heights[1], 'Start and Delete share a height');

    await views['service-remove'](p);
    const dialog = await p.page.evaluate(() => {
        const d = document.getElementById('service-remove-dialog');
        const size = (n) => getComputedStyle(n).fontSize;
        return {
            body: [...d.querySelectorAll('form > p:not(.hint):not(.msg), li')].map(size),
            quiet: [...d.querySelectorAll('.hint, .msg, button')].map(size),
        };
    });
    assert.deepEqual(new Set(dialog.body), new Set(['14px']));
    assert.deepEqual(new Set(dialog.quiet), new Set(['13px']));
    await p.close();
});

test('a card\'s small week grid is as tall as its schedules need', async () => {
    const cases = [
        // [schedules of block 2, hours shown, hour labels]
        [[schedules[0]], 3, ['09', '12']],
        [[schedule({block_id: 2, start_minute: 500, duration_minutes: 400})], 9, ['06', '09', '12', '15']],
        [[schedule({block_id: 2, start_minute: 1320, duration_minutes: 120}),
          schedule({id: 9, block_id: 2, start_minute: 0, duration_minutes: 1})], 24,
         ['00', '03', '06', '09', '12', '15', '18', '21', '24']],
        // Windows that no weekday draws do not stretch the grid.
        [[schedules[0], schedule({id: 9, block_id: 2, days: 0, start_minute: 0})], 3, ['09', '12']],
    ];
    for (const [scheds, hours, labels] of cases) {
        const p = await openAt(SIZES[0], 'light', {list_schedules: {ok: scheds}});
        await views['block-list'](p);
        const grid = await p.page.evaluate(() => {
            const mini = document.querySelector('#block-list > li:nth-child(2) .week-mini');
            const day = mini.querySelector('.week-day').getBoundingClientRect();
            const win = mini.querySelector('.week-window').getBoundingClientRect();
            return {
                height: Math.round(day.height),
                labels: [...mini.querySelectorAll('.week-hour')].map((n) => n.textContent),
                windowInside: win.top >= day.top - 0.5 && win.bottom <= day.bottom + 0.5,
            };
        });
        assert.deepEqual(grid, {height: hours * 12, labels, windowInside: true}, `${hours} h`);
        await p.close();
    }
});

test('Settings: the service heading stands clear of the diagnostics; no band after the switches',
     async () => {
         const p = await openAt(SIZES[0], 'light');
         await views.settings(p);
         const gaps = await p.page.evaluate(() => {
             const box = (id) => document.getElementById(id).getBoundingClientRect();
             const visible = [...document.querySelectorAll('#prefs > *')].filter(
                 (n) => n.getBoundingClientRect().height > 0 && n.textContent !== '');
             const lastSwitch = visible[visible.length - 1].getBoundingClientRect();
             const heading = document.querySelector('#service-section h3');
             return {
                 afterSwitches: box('password-form').top - lastSwitch.bottom,
                 aboveService: heading.getBoundingClientRect().top - box('about').bottom,
             };
         });
         assert.ok(gaps.afterSwitches <= 24, `after the switches: ${gaps.afterSwitches} px`);
         assert.ok(gaps.aboveService >= 16, `above the service heading: ${gaps.aboveService} px`);
         await p.close();
     });
