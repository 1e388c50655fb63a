// Test harness for the page: a loopback static server for ui/, one headless Chromium per test
// file, a fresh browser context per test, and a scripted stand-in for the host bridge.
import fs from 'node:fs';
import http from 'node:http';
import {createRequire} from 'node:module';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = process.env.WM_UI_DIR || path.resolve(here, '../../ui');
const depsAnchor =
    process.env.WM_UI_DEPS ? path.join(process.env.WM_UI_DEPS, 'package.json') : import.meta.url;
const {chromium} = createRequire(depsAnchor)('playwright-core');

const CHROMIUM_ARGS = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

const contentTypes = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
};

function startServer() {
    const files = new Map();
    for (const name of ['index.html', 'main.js', 'style.css']) {
        files.set(`/${name}`, {
            body: fs.readFileSync(path.join(uiDir, name)),
            type: contentTypes[path.extname(name)]
        });
    }
    const server = http.createServer((req, res) => {
        const file = files.get(new URL(req.url, 'http://localhost').pathname);
        if (!file) {
            res.writeHead(404).end();
            return;
        }
        res.writeHead(200, {'content-type': file.type, 'cache-control': 'no-store'}).end(file.body);
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---------------------------------------------------------------------------------------------
// Fixtures: the JSON the host hands the page

export const NOW = 1_900_000_000;  // the daemon's clock in the fixtures

export function health(over = {}) {
    return {
        daemon_version: '0.6.1',
        daemon_exe: '/usr/local/bin/wrenmoored',
        install_kind: 'local',
        nft: {kind: 'ok'},
        hosts: {kind: 'locked'},
        hosts_reapplies: 0,
        nft_reinstalls: 0,
        proxy: 'holding',
        browser_policies: [],
        startup_notes: [],
        last_error: null,
        last_error_unix: null,
        ...over,
    };
}

export function status(over = {}) {
    return {
        active: [],
        now_unix: NOW,
        password_set: false,
        unlocked: true,
        allowance: [],
        allowance_used: [],
        pomodoro: null,
        settings: {notifications: true, instant_breaks: true},
        instant_breaks_degraded: false,
        health: health(),
        update: {kind: 'up_to_date'},
        ...over,
    };
}

export function block(over = {}) {
    return {
        id: 1,
        name: 'Social',
        domains: ['example.com'],
        apps: [],
        allowance_secs_per_day: 0,
        allowance: null,
        lock: 'normal',
        ...over,
    };
}

export function active(blk = block(), over = {}) {
    return {
        block: blk,
        started_at_unix: NOW - 600,
        ends_at_unix: NOW + 3600,
        originator: {kind: 'manual'},
        break_until_unix: null,
        apps_enforced: true,
        lock: blk.lock,
        allowance: blk.allowance,
        ...over,
    };
}

export function allowanceEntry(blockId, policy, over = {}) {
    return {
        block_id: blockId,
        policy,
        budget_secs: policy.secs || 0,
        remaining_secs: policy.secs || 0,
        next_free_unix: null,
        next_free_secs: 0,
        ...over,
    };
}

export function schedule(over = {}) {
    return {
        id: 7,
        name: 'Mornings',
        block_id: 1,
        days: 0b0111110,
        start_minute: 540,
        duration_minutes: 180,
        enabled: true,
        ...over,
    };
}

export function env(over = {}) {
    return {
        appimage: false,
        gui_version: '0.6.1',
        packaged_daemon: false,
        local_daemon: false,
        ...over
    };
}

export function updateInfo(over = {}) {
    return {
        enabled: false,
        disclosed: true,
        current: '0.6.1',
        latest: null,
        available: false,
        dismissed: false,
        checking: false,
        last_check_unix: null,
        status: 'Not checked yet.',
        notice: null,
        persist_error: null,
        ...over,
    };
}

export function usageStats(over = {}) {
    return {
        totals: {focus_secs: 0, sessions: 0, app_kills: 0, breaks_refused: 0},
        sessions: [],
        days: [],
        current_streak: 0,
        longest_streak: 0,
        ...over,
    };
}

export const NOT_RUNNING =
    'The Wrenmoore daemon is not running.\nStart it: sudo systemctl start wrenmoored\nNot installed yet? From the repo: sudo ./packaging/install.sh\n\n(connect /run/wrenmoore/sock: No such file or directory)';
export const NOT_ALLOWED =
    'Your user is not allowed to talk to the Wrenmoore daemon.\nFix: sudo usermod -aG wrenmoore $USER\nthen log out and back in — the new group needs a fresh login.\n\n(connect /run/wrenmoore/sock: Permission denied)';

function defaultReplies() {
    return {
        app_env: {ok: env()},
        get_status: {ok: status()},
        get_update_info: {ok: updateInfo()},
        acknowledge_update_check: {ok: updateInfo({disclosed: true})},
        list_blocks: {ok: []},
        list_schedules: {ok: []},
        get_usage_stats: {ok: usageStats()},
    };
}

// ---------------------------------------------------------------------------------------------
// The stand-in host, installed in the page before its script runs.
//
// A reply spec is {ok: value} (with `daemonSkew`, a status whose now_unix follows the page's
// clock), {err: "message"}, {hold: true} (answered later by release), or {seq: [spec, ...]} (one
// per call, the last one repeating).

function installFakeHost(initialReplies) {
    const replies = {...initialReplies};
    const calls = [];
    const held = [];
    const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

    function settle(spec, resolve, reject, cmd) {
        if (spec === undefined)
            reject(`no scripted reply for ${cmd}`);
        else if ('err' in spec)
            reject(spec.err);
        else {
            const value = clone(spec.ok);
            // A daemon whose clock runs with the page's, `daemonSkew` seconds apart.
            if (typeof spec.daemonSkew === 'number')
                value.now_unix = Math.floor(Date.now() / 1000) + spec.daemonSkew;
            resolve(value);
        }
    }

    window.__host = {
        calls,
        set(cmd, spec) { replies[cmd] = spec; },
        heldCount(cmd) { return held.filter((h) => h.cmd === cmd).length; },
        // Answers the oldest held call of a command.
        release(cmd, spec) {
            const i = held.findIndex((h) => h.cmd === cmd);
            if (i < 0) throw new Error(`no held call of ${cmd}`);
            const [h] = held.splice(i, 1);
            settle(spec, h.resolve, h.reject, cmd);
        },
    };

    window.wrenmooreHost = {
        invoke(cmd, args) {
            calls.push({cmd, args: clone(args), at: Date.now()});
            let spec = replies[cmd];
            if (spec && spec.seq) {
                const next = spec.seq.length > 1 ? spec.seq.shift() : spec.seq[0];
                spec = next;
            }
            return new Promise((resolve, reject) => {
                if (spec && spec.hold)
                    held.push({cmd, resolve, reject});
                else
                    settle(spec, resolve, reject, cmd);
            });
        },
    };
}

// ---------------------------------------------------------------------------------------------
// Suite: one browser and one server per test file.

export async function startSuite() {
    const server = await startServer();
    const browser = await chromium.launch(
        {executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS});
    const base = `http://localhost:${server.address().port}`;
    const contexts = new Set();

    // Opens the page with the given replies (merged over the defaults). `clock`: a Date or number
    // in ms to install fake timers at; `colorScheme`: "light" or "dark"; `timezoneId`: the page's
    // time zone.
    async function open(
        {replies = {}, clock = null, colorScheme = 'light', timezoneId = 'UTC'} = {}) {
        const context = await browser.newContext({
            locale: 'en-GB',
            timezoneId,
            colorScheme,
            viewport: {width: 1000, height: 900}
        });
        contexts.add(context);
        const page = await context.newPage();
        const errors = [];
        page.on('pageerror', (e) => errors.push(e));
        if (clock !== null) {
            // Paused: time moves only when a test runs the clock. The clock runs from install to
            // pause, so it starts well before the pause point: a slow machine must not pass it.
            await page.clock.install({time: clock - 60000});
            await page.clock.pauseAt(clock);
        }
        await page.addInitScript(installFakeHost, {...defaultReplies(), ...replies});
        await page.goto(`${base}/index.html`);
        return new PageDriver(page, context, errors);
    }

    async function close() {
        for (const c of contexts)
            await c.close().catch(() => {});
        await browser.close();
        await new Promise((resolve) => server.close(resolve));
    }

    return {open, close};
}

const realSleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class PageDriver {
    constructor(page, context, errors) {
        this.page = page;
        this.context = context;
        this.errors = errors;
    }

    async close() { await this.context.close(); }

    // Lets every pending promise chain of the page run (a macrotask the fake clock does not hold).
    async settle(rounds = 3) {
        for (let i = 0; i < rounds; i++) {
            await this.page.evaluate(
                () => new Promise((resolve) => {
                    const channel = new MessageChannel();
                    channel.port1.onmessage = () => resolve();
                    channel.port2.postMessage(0);
                }),
            );
        }
    }

    // Polls `fn` (evaluated in the page, with `arg`) until it returns a truthy value.
    async until(fn, arg, {timeout = 5000, what = 'condition'} = {}) {
        const deadline = Date.now() + timeout;
        let last;
        for (;;) {
            last = await this.page.evaluate(fn, arg);
            if (last) return last;
            if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
            await realSleep(10);
        }
    }

    set(cmd, spec) { return this.page.evaluate(([c, s]) => window.__host.set(c, s), [cmd, spec]); }

    release(cmd, spec) {
        return this.page.evaluate(([c, s]) => window.__host.release(c, s), [cmd, spec]);
    }

    async heldCount(cmd) { return this.page.evaluate((c) => window.__host.heldCount(c), cmd); }

    async untilHeld(cmd, n = 1) {
        await this.until(
            ([c, k]) => window.__host.heldCount(c) >= k, [cmd, n], {what: `${n} held ${cmd}`});
    }

    // Recorded calls, optionally of one command.
    async calls(cmd) {
        const all = await this.page.evaluate(() => window.__host.calls);
        return cmd ? all.filter((c) => c.cmd === cmd) : all;
    }

    async count(cmd) { return (await this.calls(cmd)).length; }

    async untilCalls(cmd, n) {
        await this.until(
            ([c, k]) => window.__host.calls.filter((x) => x.cmd === c).length >= k, [cmd, n], {
                what: `${n} calls of ${cmd}`,
            });
    }

    text(selector) {
        return this.page.evaluate((s) => {
            const node = document.querySelector(s);
            return node ? node.textContent : null;
        }, selector);
    }

    texts(selector) {
        return this.page.evaluate(
            (s) => [...document.querySelectorAll(s)].map((n) => n.textContent), selector);
    }

    async untilText(selector, expected, opts = {}) {
        try {
            await this.until(
                ([s, e]) => {
                    const node = document.querySelector(s);
                    return !!node && node.textContent === e;
                },
                [selector, expected],
                opts,
            );
        } catch (err) {
            const have = JSON.stringify(await this.text(selector));
            throw new Error(`${selector}: expected ${JSON.stringify(expected)}, have ${have}`);
        }
    }

    hidden(selector) {
        return this.page.evaluate((s) => {
            const node = document.querySelector(s);
            if (!node) return null;
            for (let n = node; n; n = n.parentElement)
                if (n.hidden) return true;
            return false;
        }, selector);
    }

    classes(selector) {
        return this.page.evaluate((s) => {
            const node = document.querySelector(s);
            return node ? [...node.classList] : null;
        }, selector);
    }

    isOpen(dialogId) {
        return this.page.evaluate((id) => document.getElementById(id).open, dialogId);
    }

    untilOpen(dialogId, open = true) {
        return this.until(([id, o]) => document.getElementById(id).open === o, [dialogId, open], {
            what: `${dialogId} ${open ? 'open' : 'closed'}`,
        });
    }

    disabled(selector) {
        return this.page.evaluate((s) => document.querySelector(s).disabled, selector);
    }

    click(selector) { return this.page.click(selector); }

    // Clicks the nav button of a tab.
    tab(name) { return this.page.click(`nav button[data-tab="${name}"]`); }

    // Calls an exported function of the page's module.
    call(name, ...args) {
        return this.page.evaluate(
            async ([n, a]) => {
                const mod = await import('/main.js');
                return mod[n](...a);
            },
            [name, args],
        );
    }

    // Started: the first status poll has been answered and drawn.
    async started() {
        await this.untilCalls('get_status', 1);
        await this.until(
            () => document.getElementById('status-content').textContent !== 'Loading…', undefined, {
                what: 'first status drawing',
            });
    }
}
