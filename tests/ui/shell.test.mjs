// Page shell: skeleton, tabs, the command bridge and the start-up sequence with its 5 s poll.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {active, allowanceEntry, block, env, health, NOT_RUNNING, REC, schedule, startSuite, status, updateInfo, usageStats,} from './harness.mjs';

let suite;
before(async () => {
    suite = await startSuite();
});
after(async () => {
    await suite.close();
});

const T0 = Date.UTC(2030, 0, 7, 10, 0, 0);

test('skeleton: seven tabs in order, seven sections, five dialogs, module script', async () => {
    const p = await suite.open({replies: {app_env: {hold: true}}});
    const shape = await p.page.evaluate(
        () => ({
            lang: document.documentElement.lang,
            title: document.title,
            script: document.querySelector('head script').type,
            nav: [...document.querySelectorAll('nav button')].map(
                (b) => [b.textContent, b.dataset.tab, b.id]),
            sections: [...document.querySelectorAll('main > section.tab')].map(
                (s) => [s.id, s.querySelector('h2').textContent]),
            active: [...document.querySelectorAll('.active')].map((n) => n.dataset.tab || n.id),
            statusOrder:
                [...document.getElementById('status').children].map((n) => n.id || n.tagName),
            settingsOrder: [...document.getElementById('settings').children].map(
                (n) => n.id || n.className || n.tagName),
            dialogs: [...document.querySelectorAll('body > dialog')].map(
                (d) => [d.id, d.querySelector('form').method]),
            loading: document.getElementById('status-content').textContent,
        }));
    assert.equal(shape.lang, 'en');
    assert.equal(shape.title, 'Wrenmoore');
    assert.equal(shape.script, 'module');
    assert.deepEqual(shape.nav, [
        ['Status', 'status', ''],
        ['New block', 'new', ''],
        ['Block list', 'list', ''],
        ['Week', 'week', ''],
        ['Pomodoro', 'pomodoro', 'pomodoro-tab-btn'],
        ['Stats', 'stats', 'stats-tab-btn'],
        ['Settings', 'settings', ''],
    ]);
    assert.deepEqual(shape.sections, [
        ['status', 'Status'],
        ['new', 'New block'],
        ['list', 'Saved blocks'],
        ['week', 'Week'],
        ['pomodoro', 'Pomodoro'],
        ['stats', 'Usage stats'],
        ['settings', 'Settings'],
    ]);
    assert.deepEqual(shape.active, ['status', 'status']);
    assert.deepEqual(shape.statusOrder, [
        'H2', 'health-banner', 'update-banner', 'update-disclosure', 'update-notice',
        'status-content'
    ]);
    assert.deepEqual(
        shape.settingsOrder,
        ['H2', 'hint', 'lock-state', 'prefs', 'password-form', 'about', 'service-section']);
    assert.deepEqual(shape.dialogs, [
        ['unlock-dialog', 'dialog'],
        ['challenge-dialog', 'dialog'],
        ['schedule-dialog', 'dialog'],
        ['service-remove-dialog', 'dialog'],
        ['firstrun-dialog', 'dialog'],
    ]);
    // Before app_env answers, nothing else has been asked and the status reads "Loading…".
    assert.equal(shape.loading, 'Loading…');
    assert.deepEqual((await p.calls()).map((c) => c.cmd), ['app_env']);
    assert.equal(await p.hidden('#health-banner'), true);
    assert.equal(await p.page.getAttribute('#health-banner', 'role'), 'status');
    assert.equal(await p.page.getAttribute('#health-banner', 'aria-live'), 'polite');
    await p.close();
});

test('start-up: get_status follows the app_env answer at once, then every 5000 ms', async () => {
    const p = await suite.open({clock: T0, replies: {app_env: {hold: true}}});
    await p.untilHeld('app_env');
    await p.page.clock.runFor(6000);
    assert.equal(await p.count('get_status'), 0, 'no status poll before app_env answers');
    await p.set('get_status', {hold: true});
    await p.release('app_env', {ok: env()});
    await p.untilHeld('get_status');
    assert.deepEqual((await p.calls()).map((c) => c.cmd), ['app_env', 'get_status']);
    assert.equal(await p.text('#status-content'), 'Loading…', 'until the first reply');
    await p.set('get_status', {ok: status()});
    await p.release('get_status', {ok: status()});
    await p.untilText(
        '#status-content p.empty',
        'No active block. Pick one from "Block list" to start, or set up a schedule.');
    const first = (await p.calls('get_status'))[0].at;
    await p.page.clock.runFor(4999);
    await p.settle();
    assert.equal(await p.count('get_status'), 1);
    await p.page.clock.runFor(1);
    await p.untilCalls('get_status', 2);
    await p.page.clock.runFor(10000);
    await p.untilCalls('get_status', 4);
    const at = (await p.calls('get_status')).map((c) => c.at - first);
    assert.deepEqual(at, [0, 5000, 10000, 15000]);
    await p.close();
});

test('a slow get_status delays the next poll instead of stacking them', async () => {
    // The command layer gives up on a daemon that does not answer after its deadline.
    const notAnswering =
        'The Wrenmoore daemon is not answering.\nRestart it if this lasts: sudo systemctl restart wrenmoored\n(read /run/wrenmoore/sock: timed out after 10 s)';
    const ending = status({active: [active(block(), {ends_at_unix: T0 / 1000 + 2})]});
    const p = await suite.open({
        clock: T0,
        replies: {app_env: {ok: env({appimage: true})}, get_status: {ok: ending, daemonSkew: 0}},
    });
    await p.started();
    const first = (await p.calls('get_status'))[0].at;
    await p.set('get_status', {hold: true});
    // The countdown runs out at 2 s and asks again at 2.5 s; that request is held.
    await p.page.clock.runFor(3000);
    await p.untilHeld('get_status');
    // Every later tick and every 5 s poll falls due while it is held: none starts another.
    await p.page.clock.runFor(17000);
    await p.settle();
    assert.equal(await p.count('get_status'), 2);
    await p.release('get_status', {err: notAnswering});
    await p.untilText('#status-content p.msg.error', notAnswering);
    assert.equal(await p.isOpen('firstrun-dialog'), false, 'an installed daemon that hangs');
    // What follows the answer: the refresh that the last tick before it asked for, then the 5 s
    // schedule as before.
    await p.set('get_status', {ok: status()});
    await p.page.clock.runFor(5000);
    await p.untilCalls('get_status', 4);
    const at = (await p.calls('get_status')).map((c) => c.at - first);
    assert.deepEqual(at, [0, 2500, 20500, 25000]);
    await p.close();
});

test(
    'start-up: a failed app_env still starts the poll, and the version line has no version',
    async () => {
        const p = await suite.open({clock: T0, replies: {app_env: {err: 'boom'}}});
        await p.untilCalls('get_status', 1);
        await p.page.clock.runFor(10000);
        await p.untilCalls('get_status', 3);
        assert.equal(
            await p.text('#about-line'), 'Wrenmoore · daemon 0.6.1 (/usr/local/bin/wrenmoored)');
        await p.close();
    });

test(
    'tabs: one active button and section after any clicks; each click refreshes its view',
    async () => {
        const p = await suite.open({clock: T0});
        await p.started();
        for (const name
                 of ['list', 'week', 'list', 'settings', 'stats', 'stats', 'pomodoro', 'new',
                     'status']) {
            await p.tab(name);
            const active = await p.page.evaluate(
                () => ({
                    buttons: [...document.querySelectorAll('nav button.active')].map(
                        (b) => b.dataset.tab),
                    sections: [...document.querySelectorAll('section.tab.active')].map((s) => s.id),
                    shown: [...document.querySelectorAll('section.tab')]
                               .filter((s) => getComputedStyle(s).display !== 'none')
                               .map((s) => s.id),
                }));
            assert.deepEqual(active, {buttons: [name], sections: [name], shown: [name]});
        }
        await p.settle();
        // Every click reloads from the host, also on the tab already shown.
        assert.equal(await p.count('list_schedules'), 3);
        assert.equal(await p.count('get_usage_stats'), 2);
        await p.close();
    });

test('tabs: clicking Status adds a refresh without moving the 5 s timer', async () => {
    const p = await suite.open({clock: T0});
    await p.started();
    const first = (await p.calls('get_status'))[0].at;
    await p.page.clock.runFor(2000);
    await p.tab('status');
    await p.untilCalls('get_status', 2);
    await p.page.clock.runFor(3000);
    await p.untilCalls('get_status', 3);
    const at = (await p.calls('get_status')).map((c) => c.at - first);
    assert.deepEqual(at, [0, 2000, 5000]);
    await p.close();
});

// The web view reports a hidden window as a hidden document; the test stands in for it.
const setHidden = (p, hidden) => p.page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', {configurable: true, get: () => h});
    Object.defineProperty(
        document, 'visibilityState', {configurable: true, get: () => (h ? 'hidden' : 'visible')});
    document.dispatchEvent(new Event('visibilitychange'));
}, hidden);

test('a hidden window: no polls and no countdown ticks; shown again, a refresh at once and the ' +
         'poll resumes',
     async () => {
         const endsAt = Math.floor(T0 / 1000) + 3600;
         const running = status({active: [active(block(), {ends_at_unix: endsAt})]});
         const p = await suite.open({clock: T0, replies: {get_status: {ok: running, daemonSkew: 0}}});
         await p.started();
         await p.page.clock.runFor(1000);
         assert.equal(await p.text('.active-banner .countdown'), '00:59:59');

         await setHidden(p, true);
         const polls = await p.count('get_status');
         await p.page.clock.runFor(60000);
         await p.settle();
         assert.equal(await p.count('get_status'), polls, 'no poll while hidden');
         assert.equal(await p.text('.active-banner .countdown'), '00:59:59', 'no tick while hidden');

         await setHidden(p, false);
         await p.untilCalls('get_status', polls + 1);
         const shownAt = (await p.calls('get_status')).at(-1).at;
         await p.page.clock.runFor(10000);
         await p.untilCalls('get_status', polls + 3);
         const at = (await p.calls('get_status')).slice(polls).map((c) => c.at - shownAt);
         assert.deepEqual(at, [0, 5000, 10000]);
         // The countdowns tick again, on the state the refresh drew.
         assert.notEqual(await p.text('.active-banner .countdown'), '00:59:59');
         await p.close();
     });

test('invokeCommand posts {cmd, args} to the host and settles from its envelope', async () => {
    for (const envelope of ['text', 'object']) {
        const p = await suite.open({envelope, replies: {unlock: {err: 'incorrect password'}}});
        await p.started();
        const out = await p.page.evaluate(async () => {
            const mod = await import('/bridge.js');
            return [
                await mod.invokeCommand('get_usage_stats').then((v) => typeof v),
                await mod.invokeCommand('unlock', {password: ' x '}).catch((e) => String(e)),
                await mod.invokeCommand('start_block', {id: 1, durationSecs: 60}).catch(String),
            ];
        });
        assert.deepEqual(
            out, ['object', 'incorrect password', 'no scripted reply for start_block'], envelope);
        const calls = await p.calls();
        assert.deepEqual(calls.find((c) => c.cmd === 'get_usage_stats').args, {});
        assert.deepEqual(calls.find((c) => c.cmd === 'unlock').args, {password: ' x '});
        await p.close();
    }
});

test('the page is the built one, with its hashed asset names', async () => {
    const p = await suite.open();
    await p.started();
    const assets = await p.page.evaluate(
        () =>
            [document.querySelector('script[type=module]').getAttribute('src'),
             document.querySelector('link[rel=stylesheet]').getAttribute('href'),
    ]);
    assert.match(assets[0], /^\.\/assets\/index-[0-9a-f]{8}\.js$/);
    assert.match(assets[1], /^\.\/assets\/index-[0-9a-f]{8}\.css$/);
    await p.close();
});

test('the reply builders keep the keys and key order of the recorded replies', () => {
    const keys = (v) => Object.keys(v);
    const sampleActive = REC.status_active.active[0];
    const table = [
        [status(), REC.status_idle],
        [health(), REC.status_idle.health],
        [block(), REC.blocks[0]],
        [active(), sampleActive],
        [allowanceEntry(1, {kind: 'per_day', secs: 60}), REC.status_active.allowance[0]],
        [REC.status_active.allowance_used[0], REC.status_active.allowance_used[0]],
        [schedule(), REC.schedules[0]],
        [env(), REC.app_env],
        [updateInfo(), REC.update_info],
        [usageStats(), REC.usage_stats_empty],
    ];
    for (const [built, recorded] of table)
        assert.deepEqual(keys(built), keys(recorded));
    assert.deepEqual(
        keys(REC.app_env), ['appimage', 'gui_version', 'packaged_daemon', 'local_daemon']);
    assert.deepEqual(keys(REC.status_idle), [
        'active', 'now_unix', 'password_set', 'unlocked', 'allowance', 'allowance_used', 'pomodoro',
        'settings', 'instant_breaks_degraded', 'health', 'update'
    ]);
    assert.throws(() => block({colour: 'red'}), /no key colour/);
});

test('a multi-line error keeps its line breaks in an error message line', async () => {
    const p = await suite.open({replies: {get_status: {err: NOT_RUNNING}}});
    await p.untilText('#status-content p', NOT_RUNNING);
    const look = await p.page.evaluate(() => {
        const line = document.querySelector('#status-content p');
        const style = getComputedStyle(line);
        const height = line.getBoundingClientRect().height;
        line.textContent = 'one line';
        return {
            classes: line.className,
            whiteSpace: style.whiteSpace,
            lines: Math.round(height / line.getBoundingClientRect().height),
        };
    });
    assert.equal(look.classes, 'msg error');
    assert.equal(look.whiteSpace, 'pre-line');
    assert.equal(look.lines, NOT_RUNNING.split('\n').length);
    await p.close();
});

test(
    'colour schemes: dark replaces background, card, border, text, muted and warn; accent and danger stay',
    async () => {
        const read = async (scheme) => {
            const p = await suite.open({colorScheme: scheme});
            const v = await p.page.evaluate(() => {
                const root = getComputedStyle(document.documentElement);
                const names = [
                    '--bg', '--fg', '--accent', '--danger', '--warn', '--muted', '--card',
                    '--border'
                ];
                return Object.fromEntries(names.map((n) => [n, root.getPropertyValue(n).trim()]));
            });
            const body =
                await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
            await p.close();
            return {v, body};
        };
        const light = await read('light');
        const dark = await read('dark');
        assert.deepEqual(light.v, {
            '--bg': '#f6f7f9',
            '--fg': '#1b1d21',
            '--accent': '#2a6df4',
            '--danger': '#c93b3b',
            '--warn': '#b7791f',
            '--muted': '#6b7280',
            '--card': '#ffffff',
            '--border': '#e5e7eb',
        });
        assert.deepEqual(dark.v, {
            '--bg': '#16181c',
            '--fg': '#e5e7eb',
            '--accent': '#2a6df4',
            '--danger': '#c93b3b',
            '--warn': '#d69e2e',
            '--muted': '#9ca3af',
            '--card': '#1f2227',
            '--border': '#2a2d33',
        });
        assert.equal(light.body, 'rgb(246, 247, 249)');
        assert.equal(dark.body, 'rgb(22, 24, 28)');
    });

test('the hidden attribute wins over any display rule', async () => {
    const p = await suite.open();
    await p.started();
    const display = await p.page.evaluate(() => {
        const banner = document.getElementById('update-banner');
        return getComputedStyle(banner).display;
    });
    assert.equal(display, 'none');
    await p.close();
});

test('no page errors through a round of every tab', async () => {
    const p = await suite.open({replies: {get_status: {ok: status()}}});
    await p.started();
    for (const name of ['new', 'list', 'week', 'pomodoro', 'stats', 'settings', 'status'])
        await p.tab(name);
    await p.settle();
    assert.deepEqual(p.errors, []);
    await p.close();
});
