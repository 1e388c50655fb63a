// Test harness for the page: a loopback server for the built ui/dist, one headless Chromium per
// test file, a fresh browser context per test, a fake of the host's message handler, and reply
// builders shaped like the replies recorded from the real command layer (fixtures/replies.json,
// written by fixtures/record).
import fs from 'node:fs';
import http from 'node:http';
import {createRequire} from 'node:module';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, '../../ui');
const distDir = process.env.WM_UI_DIST || path.resolve(here, '../../build/test/ui/dist');
const depsAnchor =
    process.env.WM_UI_DEPS ? path.join(process.env.WM_UI_DEPS, 'package.json') : import.meta.url;
const {chromium} = createRequire(depsAnchor)('playwright-core');

// The maker's site the build put into the page where its sources say @WM_SITE@.
export const SITE = process.env.WM_SITE || 'wrenmoore.app';
// Where screenshots and figures go: the build tree when CTest runs the suite.
export const artefactDir = process.env.WM_UI_ARTEFACTS || path.join(here, 'artefacts');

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

// The built page: index.html, its stylesheet and its script modules under their hashed names
// (the entry, main.js, as index-{hash}.js). It must have been built from the sources as they
// are now, or the tests would test an older page: each built module, with its imports named
// back by their source names, is its source.
function loadDist() {
    const read = (p) => fs.readFileSync(p);
    let index;
    try {
        index = read(path.join(distDir, 'index.html')).toString('utf8');
    } catch {
        throw new Error(
            `${distDir}/index.html is missing: build the page first ` +
            '(cmake --build build/test --target wm_gui_shell)');
    }
    const script = /\.\/(assets\/index-[0-9a-f]{8}\.js)/.exec(index);
    const style = /\.\/(assets\/index-[0-9a-f]{8}\.css)/.exec(index);
    if (!script || !style) throw new Error(`${distDir}/index.html names no hashed assets`);
    const files = new Map();
    files.set('/index.html', {body: Buffer.from(index), type: contentTypes['.html']});
    const built = new Map();  // source module -> built name
    for (const name of fs.readdirSync(path.join(distDir, 'assets'))) {
        const asset = `assets/${name}`;
        files.set(
            `/${asset}`,
            {body: read(path.join(distDir, asset)), type: contentTypes[path.extname(name)]});
        const module = /^([\w-]+)-[0-9a-f]{8}\.js$/.exec(name);
        if (module && asset !== script[1]) built.set(`${module[1]}.js`, asset);
    }
    built.set('main.js', script[1]);
    const source = (name) =>
        read(path.join(sourceDir, name)).toString('utf8').replaceAll('@WM_SITE@', SITE);
    const rebuilt = source('index.html')
                        .replaceAll('./main.js', `./${script[1]}`)
                        .replaceAll('./style.css', `./${style[1]}`);
    const unhashed = (text) => text.replace(/(['"])\.\/([\w-]+)-[0-9a-f]{8}\.js\1/g, '$1./$2.js$1');
    const modules = fs.readdirSync(sourceDir).filter((name) => name.endsWith('.js'));
    const stale = rebuilt !== index || !files.has(`/${style[1]}`) ||
        files.get(`/${style[1]}`).body.toString('utf8') !== source('style.css') ||
        modules.some(
            (name) => !built.has(name) ||
                unhashed(files.get(`/${built.get(name)}`).body.toString('utf8')) !== source(name));
    if (stale) {
        throw new Error(
            `${distDir} is older than ui/: rebuild it ` +
            '(cmake --build build/test --target wm_gui_shell)');
    }
    // Tests reach each module of the page under its source name, /status.js and so on: a
    // re-export, so they share the one instance the page loaded rather than starting a second.
    for (const name of modules) {
        files.set(`/${name}`, {
            body: Buffer.from(`export * from './${built.get(name)}';\n`),
            type: contentTypes['.js'],
        });
    }
    return files;
}

function startServer() {
    const files = loadDist();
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
// Fixtures: the JSON the host hands the page. `recorded` holds the replies and messages recorded
// from the real command layer; the builders below keep their keys and key order and set the
// values a test starts from.

export const recorded =
    JSON.parse(fs.readFileSync(path.join(here, 'fixtures/replies.json'), 'utf8'));
export const REC = recorded.replies;
export const ERR = recorded.errors;

export const NOW = 1_900_000_000;  // the daemon's clock when the fixtures were recorded

// A recorded record with its values replaced: the keys keep the recorded order, and a key the
// recording does not have is refused, so a builder cannot drift from the real shape.
function shaped(sample, values, what) {
    const out = {...sample};
    for (const [k, v] of Object.entries(values)) {
        if (!(k in sample)) throw new Error(`${what} has no key ${k} in the recorded replies`);
        out[k] = v;
    }
    return out;
}

const sampleActive = REC.status_active.active[0];
const sampleAllowance = REC.status_active.allowance[0];

export function health(over = {}) {
    return shaped(
        REC.status_idle.health, {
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
        },
        'health');
}

export function status(over = {}) {
    return shaped(
        REC.status_idle, {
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
        },
        'status');
}

export function block(over = {}) {
    return shaped(
        REC.blocks[0], {
            id: 1,
            name: 'Social',
            domains: ['example.com'],
            apps: [],
            allowance_secs_per_day: 0,
            allowance: null,
            lock: 'normal',
            ...over,
        },
        'block');
}

export function active(blk = block(), over = {}) {
    return shaped(
        sampleActive, {
            block: blk,
            started_at_unix: NOW - 600,
            ends_at_unix: NOW + 3600,
            originator: {kind: 'manual'},
            break_until_unix: null,
            apps_enforced: true,
            lock: blk.lock,
            allowance: blk.allowance,
            ...over,
        },
        'active block');
}

export function allowanceEntry(blockId, policy, over = {}) {
    return shaped(
        sampleAllowance, {
            block_id: blockId,
            policy,
            budget_secs: policy.secs || 0,
            remaining_secs: policy.secs || 0,
            next_free_unix: null,
            next_free_secs: 0,
            ...over,
        },
        'allowance entry');
}

export function schedule(over = {}) {
    return shaped(
        REC.schedules[0], {
            id: 7,
            name: 'Mornings',
            block_id: 1,
            days: 0b0111110,
            start_minute: 540,
            duration_minutes: 180,
            enabled: true,
            ...over,
        },
        'schedule');
}

export function env(over = {}) {
    return shaped(
        REC.app_env, {
            appimage: false,
            gui_version: '0.6.1',
            packaged_daemon: false,
            local_daemon: false,
            ...over,
        },
        'app_env');
}

export function updateInfo(over = {}) {
    return shaped(
        REC.update_info, {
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
        },
        'update info');
}

export function usageStats(over = {}) {
    return shaped(
        REC.usage_stats_empty, {
            totals: {focus_secs: 0, sessions: 0, app_kills: 0, breaks_refused: 0},
            sessions: [],
            days: [],
            current_streak: 0,
            longest_streak: 0,
            ...over,
        },
        'usage stats');
}

// The connection messages as the command layer words them.
export const NOT_RUNNING = ERR.not_running;
export const NOT_ALLOWED = ERR.not_allowed;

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
// The stand-in host: the message handler `wrenmoore` that the shell registers, installed in the
// page before its script runs. It records every call and answers each from its reply spec with
// the host's envelope, {ok: true, value} or {ok: false, error}, as JSON text (the host's form) or,
// with `envelope: 'object'`, as an object.
//
// A reply spec is {ok: value} (with `daemonSkew`, a status whose now_unix follows the page's
// clock), {err: "message"}, {hold: true} (answered later by release), or {seq: [spec, ...]} (one
// per call, the last one repeating).

function installFakeHost({replies: initialReplies, envelope}) {
    const replies = {...initialReplies};
    const calls = [];
    const held = [];
    const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
    const wrap = (e) => (envelope === 'object' ? e : JSON.stringify(e));

    function settle(spec, resolve, cmd) {
        if (spec === undefined) {
            resolve(wrap({ok: false, error: `no scripted reply for ${cmd}`}));
        } else if ('err' in spec) {
            resolve(wrap({ok: false, error: spec.err}));
        } else {
            const value = clone(spec.ok);
            // A daemon whose clock runs with the page's, `daemonSkew` seconds apart.
            if (typeof spec.daemonSkew === 'number')
                value.now_unix = Math.floor(Date.now() / 1000) + spec.daemonSkew;
            resolve(wrap({ok: true, value: value === undefined ? null : value}));
        }
    }

    window.__host = {
        calls,
        set(cmd, spec) { replies[cmd] = spec; },
        heldCount(cmd) { return held.filter((h) => h.cmd === cmd).length; },
        // Answers the oldest held call of a command (the newest with `newest`).
        release(cmd, spec, newest = false) {
            const i = newest ? held.findLastIndex((h) => h.cmd === cmd) :
                               held.findIndex((h) => h.cmd === cmd);
            if (i < 0) throw new Error(`no held call of ${cmd}`);
            const [h] = held.splice(i, 1);
            settle(spec, h.resolve, cmd);
        },
    };

    const handler = {
        postMessage(message) {
            const {cmd, args} = message;
            calls.push({cmd, args: clone(args), at: Date.now()});
            let spec = replies[cmd];
            if (spec && spec.seq) spec = spec.seq.length > 1 ? spec.seq.shift() : spec.seq[0];
            return new Promise((resolve) => {
                if (spec && spec.hold)
                    held.push({cmd, resolve});
                else
                    settle(spec, resolve, cmd);
            });
        },
    };
    window.webkit = {messageHandlers: {wrenmoore: handler}};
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
    // in ms to install fake timers at; `colorScheme`: "light" or "dark"; `timezoneId` and `locale`
    // for tests about zones and formats; `envelope`: see installFakeHost; `initScript`: a function
    // run in the page before its own script.
    async function open({
        replies = {},
        clock = null,
        colorScheme = 'light',
        timezoneId = 'UTC',
        locale = 'en-GB',
        envelope = 'text',
        viewport = {width: 1000, height: 900},
        initScript = null,
    } = {}) {
        const context = await browser.newContext({locale, timezoneId, colorScheme, viewport});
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
        await page.addInitScript(
            installFakeHost, {replies: {...defaultReplies(), ...replies}, envelope});
        if (initScript) await page.addInitScript(initScript);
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

    release(cmd, spec, {newest = false} = {}) {
        return this.page.evaluate(
            ([c, s, n]) => window.__host.release(c, s, n), [cmd, spec, newest]);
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

    // Saves a screenshot of the page (or of one element) as a test artefact; returns its path.
    async screenshot(name, selector = null) {
        fs.mkdirSync(artefactDir, {recursive: true});
        const file = path.join(artefactDir, `${name}.png`);
        if (selector)
            await this.page.locator(selector).screenshot({path: file});
        else
            await this.page.screenshot({path: file, fullPage: true});
        return file;
    }

    // Calls an exported function of one of the page's modules ('/status.js', ...).
    call(module, name, ...args) {
        return this.page.evaluate(
            async ([m, n, a]) => {
                const mod = await import(m);
                return mod[n](...a);
            },
            [module, name, args],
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
