// Health notices, the version-skew banner and the service update it offers.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {active, block, env, health, NOT_ALLOWED, NOT_RUNNING, NOW, SITE, startSuite, status} from './harness.mjs';
import {screenshot} from './screenshots.mjs';

let suite;
before(async () => {
    suite = await startSuite();
});
after(async () => {
    await suite.close();
});

let shared;
async function page() {
    if (!shared) {
        shared = await suite.open();
        await shared.started();
    }
    return shared;
}

function notices(p, s) {
    return p.page.evaluate(async (st) => (await import('/health.js')).healthNotices(st), s);
}

const withDomains = [active(block({domains: ['example.com']}))];
const appsOnly = [active(block({domains: [], apps: [{kind: 'basename', name: 'steam'}]}))];

test('no notices at all from a daemon without health reporting', async () => {
    const p = await page();
    const s = status({
        health: health({daemon_version: '', last_error: 'x', nft: {kind: 'failed', reason: 'y'}}),
        active: withDomains
    });
    assert.deepEqual(await notices(p, s), []);
});

test('error notices depend on whether an active block has a domain', async () => {
    const p = await page();
    const lastError = health({last_error: 'EPERM', nft: {kind: 'failed', reason: 'no nft'}});
    assert.deepEqual(await notices(p, status({health: lastError, active: withDomains})), [
        {
            level: 'error',
            text:
                'Website blocking may not be enforced: the /etc/hosts change could not be applied (EPERM). The daemon retries every second; see journalctl -u wrenmoored',
        },
        {
            level: 'error',
            text:
                'Active blocks can be bypassed: DoH protection (nftables) failed — no nft. Browsers using DNS-over-HTTPS (Firefox, Mullvad Browser) may still reach blocked sites.',
        },
    ]);
    assert.deepEqual(await notices(p, status({health: lastError, active: appsOnly})), [
        {
            level: 'error',
            text:
                'The last /etc/hosts change could not be applied (EPERM) — previously blocked sites may still be blocked. The daemon retries every second; see journalctl -u wrenmoored',
        },
    ]);
});

test('warnings and infos, in their order, errors first', async () => {
    const p = await page();
    const failed = (browser, fail_kind, path = `/etc/${browser}/policies.json`) => ({
        browser,
        path,
        state: {kind: 'failed', fail_kind, reason: `r-${fail_kind}`},
        since_unix: NOW - 5000,
    });
    const h = health({
        last_error: 'E',
        hosts: {kind: 'unlocked', reason: 'no chattr'},
        nft: {kind: 'stale_table', reason: 'busy'},
        browser_policies: [
            failed('chromium-snap', 'read_only_fs', '/snap/chromium/policy.json'),
            failed('firefox', 'not_json'),
            failed('brave', 'unsupported'),
            failed('chrome', 'symlink'),
            failed('new-browser', 'io'),
            failed('firefox-flatpak', 'unknown'),
        ],
        startup_notes: ['a', 'b', 'c'],
        proxy: 'degraded',
    });
    const list = await notices(p, status({health: h, active: appsOnly}));
    assert.deepEqual(
        list.map((n) => n.level),
        ['error', 'warn', 'warn', 'warn', 'warn', 'warn', 'warn', 'info', 'info', 'info'],
    );
    assert.deepEqual(
        list.slice(1).map((n) => n.text),
        [
            'Tamper protection off: /etc/hosts is not locked (no chattr). Blocking still works, but the file can be edited while a block is active.',
            'The DoH block table could not be removed after the last block (busy) — DNS-over-HTTPS resolvers stay blocked (Mullvad Browser loses DNS). The daemon retries every 30 s; to remove it now: sudo nft delete table inet wrenmoore_doh',
            'Firefox: DoH policy not installed (r-not_json). Firefox may bypass blocks via DNS-over-HTTPS. Fix or remove /etc/firefox/policies.json; Wrenmoore retries every minute.',
            'Google Chrome: DoH policy not installed (r-symlink). Google Chrome may bypass blocks via DNS-over-HTTPS. Replace /etc/chrome/policies.json with a real file or add DNSOverHTTPS there yourself.',
            'new-browser: DoH policy not installed (r-io). new-browser may bypass blocks via DNS-over-HTTPS. Wrenmoore retries every minute.',
            '3 stored block entries were changed or dropped when the daemon started (invalid domains or app matchers from an older version). Details: journalctl -u wrenmoored | grep sanitized',
            'Cannot write /snap/chromium/policy.json: read-only filesystem. DoH may bypass blocks in Chromium (snap); not fixable on this system layout.',
            'Brave is present but not covered (r-unsupported). DoH may bypass blocks in it — see README → Known limits.',
            'Instant breaks unavailable — port 80 or 443 is in use, so breaks may take up to a minute to show in an already-open tab. Blocking is unaffected.',
        ],
    );
});

test(
    'nft failed without a domain block gives nothing; a degraded proxy needs instant breaks on',
    async () => {
        const p = await page();
        const h = health({nft: {kind: 'failed', reason: 'x'}, proxy: 'degraded'});
        const off = status(
            {health: h, active: appsOnly, settings: {notifications: true, instant_breaks: false}});
        assert.deepEqual(await notices(p, off), []);
    });

test(
    'recent policies: 899 s is recent, 900 s is not; names joined with a comma and \' and \'',
    async () => {
        const p = await page();
        const written = (browser, age, kind = 'written') =>
            ({browser, path: '/p', state: {kind}, since_unix: NOW - age});
        const text = async (policies) => {
            const list = await notices(p, status({health: health({browser_policies: policies})}));
            return list.map((n) => n.text);
        };
        const clock = await p.page.evaluate(
            async (t) => (await import('/format.js')).formatClockTime(t), NOW - 100);
        const braveClock = await p.page.evaluate(
            async (t) => (await import('/format.js')).formatClockTime(t), NOW - 899);
        assert.deepEqual(
            await text([
                written('firefox', 900), written('brave', 899, 'merged'),
                {...written('chrome', 1), state: {kind: 'not_installed'}}
            ]),
            [
                'Wrenmoore switched DNS-over-HTTPS off in Brave through a system policy so blocks ' +
                    'apply there (they will say \'managed by your organization\'). Restart ' +
                    `Firefox-based browsers once if they were open before ${braveClock}.`,
            ]);
        const two = await text([written('firefox', 300), written('mullvad-browser', 100)]);
        assert.match(two[0], /off in Firefox and Mullvad Browser through/);
        assert.ok(two[0].endsWith(`before ${clock}.`), 'the latest of the times');
        const three =
            await text([written('firefox', 300), written('chromium', 100), written('brave', 200)]);
        assert.match(three[0], /off in Firefox, Chromium and Brave through/);
    });

test('the health banner is redrawn only when its notices change', async () => {
    const unlocked = health({hosts: {kind: 'unlocked', reason: 'r'}});
    const p = await suite.open(
        {clock: NOW * 1000, replies: {get_status: {ok: status({health: unlocked})}}});
    await p.started();
    assert.equal(await p.hidden('#health-banner'), false);
    assert.deepEqual(await p.classes('#health-banner p'), ['health-notice', 'warn']);
    await p.page.evaluate(() => {
        window.__firstNotice = document.querySelector('#health-banner p');
    });
    await p.page.clock.runFor(5000);
    await p.untilCalls('get_status', 2);
    await p.settle();
    assert.equal(
        await p.page.evaluate(
            () => document.querySelector('#health-banner p') === window.__firstNotice),
        true);
    await p.set(
        'get_status', {ok: status({health: health({hosts: {kind: 'unlocked', reason: 'r2'}})})});
    await p.page.clock.runFor(5000);
    await p.until(
        () => document.querySelector('#health-banner p') !== window.__firstNotice, undefined,
        {what: 'redraw'});
    assert.match(await p.text('#health-banner p'), /\(r2\)/);
    await p.set('get_status', {ok: status()});
    await p.page.clock.runFor(5000);
    await p.until(
        () => document.getElementById('health-banner').hidden, undefined, {what: 'banner hidden'});
    await p.close();
});

// ---------------------------------------------------------------------------------------------
// Version-skew banner

test('banner texts for every verdict', async () => {
    const p = await page();
    const text = (v, image, kind) => p.page.evaluate(
        async ([a, b, c]) => (await import('/health.js')).updateBannerText(a, b, c),
        [v, image, kind]);
    const older = 'The Wrenmoore service (v0.5.0) is older than this app (0.6.1)';
    const predates =
        'The installed Wrenmoore service predates version reporting and is older than this app (0.6.1)';
    const newer = 'The Wrenmoore service (0.7.0) is newer than this app (0.6.1)';
    const from = (kind, f = 'v0.5.0') => ({kind, from: f, to: '0.6.1'});
    const outdated = {kind: 'gui_outdated', gui: '0.6.1', daemon: '0.7.0'};
    const table = [
        [{kind: 'up_to_date'}, false, 'local', ''],
        [
            from('update_service'), true, 'local',
            `${older}. Update the service so both match — you'll be asked to authorize with your password. Active blocks stay enforced across the restart; settings relock, and a pending break challenge is lost.`
        ],
        [
            from('package_manager', null), false, 'package',
            `${predates}. It was installed by your package manager — update the wrenmoore package (rpm/deb/AUR) to 0.6.1; this app cannot replace a packaged service.`
        ],
        [
            from('both_installs'), true, 'local',
            `${older}. wrenmoored is installed twice — by a package (/usr/bin/wrenmoored) and locally (/usr/local/bin/wrenmoored) — and the installer will not run over a package install: remove one of the two (the package with your package manager), then update the other.`
        ],
        [
            from('manual', null), false, 'unknown',
            `${predates}. Update it the way it was installed: ./packaging/upgrade.sh from a source checkout, your package manager, or the newer AppImage, which offers the update on this tab.`
        ],
        [
            from('manual'), false, 'local',
            `${older}. Update it the way it was installed: ./packaging/upgrade.sh from a source checkout, your package manager, or the newer AppImage, which offers the update on this tab.`
        ],
        [
            from('manual'), false, 'unknown',
            `${older} and is not at a location this app can update. Update it the way it was installed.`
        ],
        [
            outdated, true, 'package',
            `${newer}. Launch the Wrenmoore that came with the package instead of this AppImage.`
        ],
        [
            outdated, false, 'package',
            `${newer}. Launch the Wrenmoore that came with the package instead of this build.`
        ],
        [
            outdated, true, 'local',
            `${newer}. Download the latest AppImage from https://${SITE}/download.`
        ],
        [
            outdated, false, 'local',
            `${newer} — quit and relaunch Wrenmoore; if this notice stays, ./packaging/upgrade.sh from the checkout rebuilds both.`
        ],
        [
            outdated, false, 'unknown',
            `${newer} — quit and relaunch Wrenmoore; if this notice stays, update the app the way it was installed.`
        ],
    ];
    for (const [v, image, kind, expected] of table)
        assert.equal(await text(v, image, kind), expected, `${v.kind} ${image} ${kind}`);
});

function skewStatus(update, installKind = 'local') {
    return status({update, health: health({install_kind: installKind, daemon_version: '0.5.0'})});
}

const OUTDATED = {
    kind: 'gui_outdated',
    gui: '0.6.1',
    daemon: '0.7.0'
};
const UPDATE_SERVICE = {
    kind: 'update_service',
    from: '0.5.0',
    to: '0.6.1'
};

test('the banner\'s buttons and colour follow every verdict', async () => {
    const verdicts = [
        [UPDATE_SERVICE, 'local'],
        [{kind: 'package_manager', from: null, to: '0.6.1'}, 'package'],
        [{kind: 'both_installs', from: '0.5.0', to: '0.6.1'}, 'local'],
        [{kind: 'manual', from: '0.5.0', to: '0.6.1'}, 'unknown'],
        [OUTDATED, 'local'],
        [OUTDATED, 'package'],
        [UPDATE_SERVICE, 'local'],
        [{kind: 'up_to_date'}, 'local'],
    ];
    for (const image of [true, false]) {
        const p = await suite.open({
            clock: NOW * 1000,
            replies: {app_env: {ok: env({appimage: image, local_daemon: true})}}
        });
        await p.started();
        for (const [v, kind] of verdicts) {
            await p.call('/health.js', 'renderUpdateBanner', v, kind);
            const face = await p.page.evaluate(() => {
                const $ = (id) => document.getElementById(id);
                const shown = (id) => !$(id).hidden;
                return {
                    banner: shown('update-banner'),
                    classes: $('update-banner').className,
                    text: $('update-text').textContent,
                    action: shown('update-action') ?
                        [$('update-action').textContent, $('update-action').disabled] :
                        null,
                    download: shown('update-download'),
                };
            });
            const what = `${v.kind} ${kind} image=${image}`;
            if (v.kind === 'up_to_date') {
                assert.deepEqual(
                    [face.banner, face.action, face.download], [false, null, false], what);
                continue;
            }
            assert.deepEqual(
                face, {
                    banner: true,
                    classes: v.kind === 'gui_outdated' ? 'lock-state update-banner locked' :
                                                         'lock-state update-banner',
                    text: await p.call('/health.js', 'updateBannerText', v, image, kind),
                    action: v.kind === 'update_service' ?
                        ['Update system service to 0.6.1', false] :
                        null,
                    download: v.kind === 'gui_outdated' && image && kind !== 'package',
                },
                what);
        }
        await p.close();
    }
});

test('pictures: health notices at their three levels, and the version banner', async () => {
    const h = health({
        daemon_version: '0.5.0',
        last_error: 'writing /etc/hosts: Read-only file system',
        hosts: {kind: 'unlocked', reason: 'chattr: Operation not supported'},
        browser_policies: [
            {
                browser: 'firefox',
                path: '/etc/firefox/policies/policies.json',
                state: {
                    kind: 'failed',
                    fail_kind: 'not_json',
                    reason: 'expected value at line 1 column 1'
                },
                since_unix: NOW - 4000,
            },
            {
                browser: 'chromium',
                path: '/etc/chromium/policies/managed/wrenmoore.json',
                state: {kind: 'written'},
                since_unix: NOW - 120
            },
            {
                browser: 'brave',
                path: '/etc/brave/policies/managed/wrenmoore.json',
                state: {kind: 'merged'},
                since_unix: NOW - 60
            },
        ],
        proxy: 'degraded',
    });
    const p = await suite.open({
        clock: NOW * 1000,
        replies: {
            app_env: {ok: env({appimage: true, local_daemon: true})},
            get_status: {ok: status({health: h, active: withDomains, update: UPDATE_SERVICE})},
        },
    });
    await p.started();
    assert.deepEqual(
        await p.page.evaluate(
            () => [...document.querySelectorAll('#health-banner p')].map((n) => n.className)),
        [
            'health-notice error', 'health-notice warn', 'health-notice warn', 'health-notice info',
            'health-notice info'
        ]);
    assert.equal(await p.hidden('#update-action'), false);
    await screenshot(p, 'status-health-and-update-banner');
    await p.close();

    const q = await suite.open({
        clock: NOW * 1000,
        replies: {
            app_env: {ok: env({appimage: true, local_daemon: true})},
            get_status: {ok: skewStatus(OUTDATED)},
        },
    });
    await q.started();
    assert.equal(await q.hidden('#update-download'), false);
    await screenshot(q, 'status-version-banner-newer-service');
    await q.close();
});

test(
    'gui outdated: Download offered from an image over a local install, not over a package',
    async () => {
        const p = await suite.open({
            replies: {
                app_env: {ok: env({appimage: true, local_daemon: true})},
                get_status: {ok: skewStatus(OUTDATED)},
                open_url: {err: 'refused'}
            }
        });
        await p.started();
        assert.equal(await p.hidden('#update-banner'), false);
        assert.deepEqual(
            await p.classes('#update-banner'), ['lock-state', 'update-banner', 'locked']);
        assert.equal(await p.hidden('#update-download'), false);
        assert.equal(await p.hidden('#update-action'), true);
        await p.click('#update-download');
        await p.untilText('#update-msg', 'refused');
        assert.deepEqual(
            (await p.calls('open_url'))[0].args, {url: `https://${SITE}/download`});
        assert.deepEqual(await p.classes('#update-msg'), ['msg', 'error']);
        await p.close();

        const q = await suite.open({
            replies: {
                app_env: {ok: env({appimage: true, packaged_daemon: true})},
                get_status: {ok: skewStatus(OUTDATED, 'package')}
            }
        });
        await q.started();
        assert.equal(await q.hidden('#update-download'), true);
        assert.match(await q.text('#update-text'), /instead of this AppImage\.$/);
        await q.close();
    });

test(
    'the banner is rewritten only when kind or text change, and hidden on up_to_date', async () => {
        const p = await suite.open({
            clock: NOW * 1000,
            replies: {
                app_env: {ok: env({appimage: true, local_daemon: true})},
                get_status: {ok: skewStatus(UPDATE_SERVICE)}
            }
        });
        await p.started();
        assert.equal(await p.text('#update-action'), 'Update system service to 0.6.1');
        assert.equal(await p.hidden('#update-action'), false);
        assert.deepEqual(await p.classes('#update-banner'), ['lock-state', 'update-banner']);
        // A message written under the banner survives an identical poll.
        await p.page.evaluate(() => {
            document.getElementById('update-msg').textContent = 'kept';
        });
        await p.page.clock.runFor(5000);
        await p.untilCalls('get_status', 2);
        await p.settle();
        assert.equal(await p.text('#update-msg'), 'kept');
        await p.set('get_status', {ok: status()});
        await p.page.clock.runFor(5000);
        await p.until(
            () => document.getElementById('update-banner').hidden, undefined,
            {what: 'banner hidden'});
        assert.equal(await p.text('#update-msg'), '');
        await p.close();
    });

test('a failed poll outside a service operation hides the banner', async () => {
    const p =
        await suite.open({clock: NOW * 1000, replies: {get_status: {ok: skewStatus(OUTDATED)}}});
    await p.started();
    assert.equal(await p.hidden('#update-banner'), false);
    await p.set('get_status', {err: 'read: early eof'});
    await p.page.clock.runFor(5000);
    await p.until(
        () => document.getElementById('update-banner').hidden, undefined, {what: 'banner hidden'});
    await p.close();
});

test(
    'service update ok: Restarting service… meanwhile, the message held 10 s, then the banner goes',
    async () => {
        const p = await suite.open({
            clock: NOW * 1000,
            replies: {
                app_env: {ok: env({appimage: true, local_daemon: true})},
                get_status: {ok: skewStatus(UPDATE_SERVICE)},
                install_service: {hold: true},
            },
        });
        await p.started();
        await p.click('#update-action');
        await p.untilText('#update-msg', 'Installing… authorize when prompted.');
        assert.equal(await p.disabled('#update-action'), true);
        await p.set('get_status', {err: NOT_RUNNING});
        await p.page.clock.runFor(5000);
        await p.untilText('#status-content p', 'Restarting service…');
        assert.deepEqual(await p.classes('#status-content p'), ['msg']);
        assert.equal(await p.isOpen('firstrun-dialog'), false);
        assert.equal(await p.hidden('#update-banner'), false);

        // A second click while busy starts nothing.
        await p.page.evaluate(async () => (await import('/health.js')).runServiceUpdate());
        assert.equal(await p.heldCount('install_service'), 1);

        await p.set('get_status', {ok: status({health: health({daemon_version: '0.6.1'})})});
        await p.release('install_service', {ok: null});
        await p.untilText('#update-msg', 'Service updated to 0.6.1.');
        assert.equal(await p.hidden('#update-action'), true);
        assert.equal(await p.count('app_env'), 2, 'the environment is read again after installing');
        // The update answered at the poll of 5 s: polls before 15 s leave the banner alone,
        // failing (10 s) or not; the first one after the hold draws the verdict afresh.
        await p.set('get_status', {err: 'read: early eof'});
        await p.page.clock.runFor(5000);
        await p.untilText('#status-content p', 'read: early eof');
        assert.equal(await p.hidden('#update-banner'), false);
        assert.equal(await p.text('#update-msg'), 'Service updated to 0.6.1.');
        await p.set('get_status', {ok: status({health: health({daemon_version: '0.6.1'})})});
        await p.page.clock.runFor(4999);
        await p.settle();
        assert.equal(await p.hidden('#update-banner'), false);
        await p.page.clock.runFor(1);
        await p.until(
            () => document.getElementById('update-banner').hidden, undefined,
            {what: 'banner hidden after the hold'});
        await p.close();
    });

test('service update: denied, timeout and installer failure', async () => {
    const base = {
        app_env: {ok: env({appimage: true, local_daemon: true})},
        get_status: {ok: skewStatus(UPDATE_SERVICE)},
        install_service: {ok: null},
    };
    // Denied: the new service refuses this login; the next poll asks for a fresh login.
    const p = await suite.open({clock: NOW * 1000, replies: base});
    await p.started();
    await p.set('get_status', {err: NOT_ALLOWED});
    await p.click('#update-action');
    await p.untilText(
        '#update-msg',
        'The service restarted, but this login is not allowed to talk to it — log out and back in.');
    assert.deepEqual(await p.classes('#update-msg'), ['msg', 'error']);
    await p.page.clock.runFor(5000);
    await p.until(
        () => document.getElementById('update-banner').hidden, undefined, {what: 'banner hidden'});
    await p.untilOpen('firstrun-dialog');
    assert.equal(await p.text('#firstrun-title'), 'Almost there');
    await p.close();

    // Timeout: polls every 500 ms for 20000 ms.
    const q = await suite.open({clock: NOW * 1000, replies: base});
    await q.started();
    await q.set('get_status', {err: NOT_RUNNING});
    const before = await q.count('get_status');
    await q.click('#update-action');
    await q.untilText('#update-msg', 'Service installed — waiting for it to start…');
    await q.page.clock.runFor(19999);
    await q.settle();
    assert.equal(await q.text('#update-msg'), 'Service installed — waiting for it to start…');
    await q.page.clock.runFor(1);
    const timeoutText =
        'The service was updated but isn\'t answering yet. It may still be starting — this notice clears by itself once it is reachable.';
    await q.untilText('#update-msg', timeoutText);
    assert.deepEqual(await q.classes('#update-msg'), ['msg', 'error']);
    const times =
        [...new Set((await q.calls('get_status')).slice(before).map((c) => c.at - NOW * 1000))];
    assert.deepEqual(times, Array.from({length: 41}, (_, k) => 500 * k), 'every 500 ms');
    assert.equal(await q.disabled('#update-action'), false);
    // The hold runs to 30 s: the failing poll of 25 s leaves the banner, the one of 30 s hides it.
    await q.page.clock.runFor(5000);
    await q.settle();
    assert.equal(await q.text('#update-msg'), timeoutText);
    assert.equal(await q.hidden('#update-banner'), false);
    await q.page.clock.runFor(5000);
    await q.until(
        () => document.getElementById('update-banner').hidden, undefined,
        {what: 'banner hidden after the hold'});
    await q.close();

    // The installer fails: its message stays and the button works again.
    const r = await suite.open(
        {replies: {...base, install_service: {err: 'Authorization was dismissed.'}}});
    await r.started();
    await r.click('#update-action');
    await r.untilText('#update-msg', 'Authorization was dismissed.');
    assert.deepEqual(await r.classes('#update-msg'), ['msg', 'error']);
    assert.equal(await r.disabled('#update-action'), false);
    await r.close();
});
