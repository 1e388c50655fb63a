// First-run dialog, the install flow, and the removal of the service from Settings.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {active, block, env, NOT_ALLOWED, NOT_RUNNING, NOW, startSuite, status} from './harness.mjs';
import {screenshot} from './screenshots.mjs';

let suite;
before(async () => {
    suite = await startSuite();
});
after(async () => {
    await suite.close();
});

const IMAGE = env({appimage: true});
const IMAGE_LOCAL = env({appimage: true, local_daemon: true});
const T0 = NOW * 1000;

const INSTALL_BODY =
    'Wrenmoore needs a small background service to enforce blocks. Install it now? You\'ll be asked to authorize with your password. It also switches DNS-over-HTTPS off in Firefox, Chromium and similar browsers through a system policy so blocks apply there — those browsers will say they are "managed by your organization"; restart them once after installing.';
const RELOGIN_BODY =
    'The Wrenmoore service is installed. Log out and back in to finish — your new group membership needs a fresh login — then reopen Wrenmoore.';
const PACKAGED_BODY =
    'Wrenmoore is installed by your package manager (/usr/bin/wrenmoored), but its service is not running. Start it with: sudo systemctl start wrenmoored — then press Retry.';
const STOPPED_BODY =
    'The Wrenmoore service is installed (/usr/local/bin/wrenmoored) but not running. Start it with: sudo systemctl start wrenmoored — then press Retry.';
const REINSTALL_HINT =
    ' If it will not start, Reinstall service re-runs the installer (you\'ll be asked to authorize).';
const REMOVED_BODY =
    'The Wrenmoore system service has been removed and blocking is off. Your saved blocks, schedules and stats are still in /var/lib/wrenmoore and /etc/wrenmoore. To finish, quit Wrenmoore (Quit in its tray icon\'s menu; with no tray icon, closing the window quits) and delete the AppImage file. To keep using Wrenmoore, reinstall the service: you\'ll be asked to authorize with your password, and DNS-over-HTTPS is switched off in your browsers again.';
const TIMEOUT_TEXT =
    'The service was installed but isn\'t answering yet. It may still be starting — this screen will close by itself once it\'s reachable.';

// The not-running failure with the given advice lines; with the command layer's own advice it is
// the recorded text.
const notRunning = (advice) => `The Wrenmoore daemon is not running.\n${advice}\n` +
    '(connect /run/wrenmoore/sock: No such file or directory (os error 2))';
const START_ADVICE = 'Start it: sudo systemctl start wrenmoored';
const CHECKOUT_ADVICE =
    `${START_ADVICE}\nNot installed yet? From the repo: sudo ./packaging/install.sh`;
const IMAGE_INSTALL_ADVICE =
    'Not installed yet? This AppImage installs it from its set-up dialog.';
const IMAGE_LOCAL_ADVICE =
    `${START_ADVICE}\nIf it will not start, "Reinstall service" re-runs this AppImage's installer; Settings → System service removes it.`;

function dialogFace(p) {
    return p.page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
            title: $('firstrun-title').textContent,
            body: $('firstrun-body').textContent,
            action: $('firstrun-action').textContent,
            secondary: $('firstrun-secondary').hidden ? null : $('firstrun-secondary').textContent,
        };
    });
}

// Counts the dialog's close events from now on.
function countCloses(p, id) {
    return p.page.evaluate((dialogId) => {
        window.__closes = 0;
        document.getElementById(dialogId).addEventListener('close', () => window.__closes++);
    }, id);
}

async function pressEscapeTwice(p) {
    for (let i = 0; i < 2; i++) {
        await p.page.keyboard.press('Escape');
        await p.settle();
    }
}

test('mode from the failure text and the environment', async () => {
    const p = await suite.open();
    await p.started();
    const table = [
        [NOT_ALLOWED, env({packaged_daemon: true}), false, 'relogin'],
        [NOT_ALLOWED, null, false, 'relogin'],
        [
            NOT_RUNNING, env({packaged_daemon: true, local_daemon: true, appimage: true}), false,
            'packaged'
        ],
        [NOT_RUNNING, env({local_daemon: true}), false, 'stopped'],
        [NOT_RUNNING, IMAGE_LOCAL, true, 'stopped'],
        [NOT_RUNNING, IMAGE, false, 'install'],
        [NOT_RUNNING, IMAGE, true, 'removed'],
        [NOT_RUNNING, env(), false, null],
        [NOT_RUNNING, null, true, null],
        [
            'Could not reach the Wrenmoore daemon.\n\n(connect /run/wrenmoore/sock: Too many open files)',
            IMAGE_LOCAL, false, null
        ],
        ['read: early eof', IMAGE, false, null],
    ];
    for (const [text, e, removed, mode] of table) {
        assert.equal(
            await p.page.evaluate(
                async (a) => (await import('/service.js')).firstRunModeFor(...a), [text, e, removed]),
            mode,
            `${text.slice(0, 30)} ${JSON.stringify(e)} ${removed}`,
        );
    }
    await p.close();
});

test('each mode opened by a failing poll, with its texts and buttons', async () => {
    assert.equal(notRunning(CHECKOUT_ADVICE), NOT_RUNNING);
    // The status view behind it shows the failure itself, with the advice that fits the install:
    // from the image the service is installed and reinstalled from this window.
    const cases = [
        [
            'install', IMAGE, NOT_RUNNING, 'Set up Wrenmoore', INSTALL_BODY,
            'Install system service', null, notRunning(IMAGE_INSTALL_ADVICE)
        ],
        [
            'relogin', env({packaged_daemon: true}), NOT_ALLOWED, 'Almost there', RELOGIN_BODY,
            'Retry', null, NOT_ALLOWED
        ],
        [
            'packaged', env({packaged_daemon: true, appimage: true}), NOT_RUNNING,
            'Service not running', PACKAGED_BODY, 'Retry', null, notRunning(START_ADVICE)
        ],
        [
            'stopped', env({local_daemon: true}), NOT_RUNNING, 'Service not running', STOPPED_BODY,
            'Retry', null, NOT_RUNNING
        ],
        [
            'stopped-image', IMAGE_LOCAL, NOT_RUNNING, 'Service not running',
            STOPPED_BODY + REINSTALL_HINT, 'Retry', 'Reinstall service',
            notRunning(IMAGE_LOCAL_ADVICE)
        ],
    ];
    for (const [name, e, failure, title, body, action, secondary, shown] of cases) {
        const p = await suite.open({replies: {app_env: {ok: e}, get_status: {err: failure}}});
        await p.untilOpen('firstrun-dialog');
        assert.deepEqual(await dialogFace(p), {title, body, action, secondary}, name);
        assert.equal(await p.text('#firstrun-msg'), '');
        assert.equal(await p.text('#status-content p'), shown, name);
        await screenshot(p, `firstrun-${name}`);
        await p.close();
    }
    // No dialog without a daemon or an image: only the status view shows the failure (the other
    // cases without a dialog are in the table above).
    const q = await suite.open({replies: {get_status: {err: NOT_RUNNING}}});
    await q.untilText('#status-content p', NOT_RUNNING);
    await q.settle();
    assert.equal(await q.isOpen('firstrun-dialog'), false);
    await q.close();
});

test('Settings words the failure for the install too; other failures keep their text', async () => {
    const cases = [
        [IMAGE, NOT_RUNNING, notRunning(IMAGE_INSTALL_ADVICE)],
        [env({local_daemon: true}), NOT_RUNNING, NOT_RUNNING],
        [IMAGE_LOCAL, NOT_ALLOWED, NOT_ALLOWED],
        [IMAGE, 'Could not reach the Wrenmoore daemon.', 'Could not reach the Wrenmoore daemon.'],
    ];
    for (const [e, failure, shown] of cases) {
        const p = await suite.open({replies: {app_env: {ok: e}, get_status: {err: failure}}});
        await p.started();
        await p.page.evaluate(async () => (await import('/settings.js')).refreshSettings());
        assert.equal(await p.text('#lock-state'), shown);
        await p.close();
    }
});

test(
    'Escape never closes it; same-mode polls keep its message; another mode re-renders it',
    async () => {
        const p = await suite.open(
            {clock: T0, replies: {app_env: {ok: IMAGE}, get_status: {err: NOT_RUNNING}}});
        await p.untilOpen('firstrun-dialog');
        await countCloses(p, 'firstrun-dialog');
        await pressEscapeTwice(p);
        // Also with the focus nowhere in particular.
        await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
        await pressEscapeTwice(p);
        assert.equal(await p.isOpen('firstrun-dialog'), true);
        assert.equal(
            await p.page.evaluate(() => window.__closes), 0, 'never closed, not even briefly');

        await p.page.evaluate(() => {
            document.getElementById('firstrun-msg').textContent = 'mine';
        });
        await p.page.clock.runFor(5000);
        await p.untilCalls('get_status', 2);
        await p.settle();
        assert.equal(await p.text('#firstrun-msg'), 'mine');

        await p.set('get_status', {err: NOT_ALLOWED});
        await p.page.clock.runFor(5000);
        await p.untilText('#firstrun-title', 'Almost there');
        assert.equal(await p.text('#firstrun-msg'), '', 'a new mode starts with an empty message');
        await pressEscapeTwice(p);
        assert.equal(await p.isOpen('firstrun-dialog'), true);
        await p.close();
    });

test(
    'Retry shows "Checking…", then an empty message while it stays; a success closes it',
    async () => {
        const p = await suite.open(
            {clock: T0, replies: {app_env: {ok: IMAGE_LOCAL}, get_status: {err: NOT_ALLOWED}}});
        await p.untilOpen('firstrun-dialog');
        await p.set('get_status', {hold: true});
        await p.click('#firstrun-action');
        await p.untilText('#firstrun-msg', 'Checking…');
        assert.deepEqual(await p.classes('#firstrun-msg'), ['msg']);
        await p.release('get_status', {err: NOT_ALLOWED});
        await p.untilText('#firstrun-msg', '');
        assert.equal(await p.isOpen('firstrun-dialog'), true);
        assert.equal(await p.text('#firstrun-title'), 'Almost there');

        // A Retry whose failure names another condition moves the dialog to that mode.
        await p.set('get_status', {err: NOT_RUNNING});
        await p.click('#firstrun-action');
        await p.untilText('#firstrun-title', 'Service not running');
        assert.equal(await p.text('#firstrun-msg'), '');
        assert.equal(await p.hidden('#firstrun-secondary'), false);

        await p.set('get_status', {ok: status()});
        await p.click('#firstrun-action');
        await p.untilOpen('firstrun-dialog', false);
        await p.close();
    });

test(
    'install: progress texts, a poll every 500 ms, the timeout at 15000 ms, then a poll closes it',
    async () => {
        const p = await suite.open({
            clock: T0,
            replies: {
                app_env: {ok: IMAGE},
                get_status: {err: NOT_RUNNING},
                install_service: {hold: true}
            },
        });
        await p.untilOpen('firstrun-dialog');
        await p.click('#firstrun-action');
        await p.untilText('#firstrun-msg', 'Installing… authorize when prompted.');
        assert.deepEqual(await p.classes('#firstrun-msg'), ['msg']);
        assert.equal(await p.disabled('#firstrun-action'), true);
        const before = await p.count('get_status');
        await p.release('install_service', {ok: null});
        await p.untilText('#firstrun-msg', 'Service installed — waiting for it to start…');
        assert.deepEqual(await p.classes('#firstrun-msg'), ['msg']);

        await p.page.clock.runFor(14999);
        await p.settle();
        assert.equal(await p.text('#firstrun-msg'), 'Service installed — waiting for it to start…');
        await p.page.clock.runFor(1);
        await p.untilText('#firstrun-msg', TIMEOUT_TEXT);
        assert.deepEqual(await p.classes('#firstrun-msg'), ['msg', 'error']);
        assert.equal(await p.disabled('#firstrun-action'), false);
        assert.equal(await p.text('#firstrun-title'), 'Set up Wrenmoore');

        // The waits: one call at once and one every 500 ms up to the limit; the 5-second polls that
        // fell inside the install share their instants.
        const times =
            [...new Set((await p.calls('get_status')).slice(before).map((c) => c.at - T0))];
        assert.deepEqual(times, Array.from({length: 31}, (_, k) => 500 * k));
        // Polls during the install showed the restart text, not the connection error.
        assert.equal(await p.text('#status-content p'), 'Restarting service…');

        // A failing poll in the same mode keeps the timeout text; the first answer closes the
        // dialog.
        await p.page.clock.runFor(5000);
        await p.settle();
        assert.equal(await p.text('#firstrun-msg'), TIMEOUT_TEXT);
        await p.set('get_status', {ok: status()});
        await p.page.clock.runFor(5000);
        await p.untilOpen('firstrun-dialog', false);
        await p.close();
    });

test(
    'install: the service answering closes the dialog and refreshes at once, Settings too',
    async () => {
        const p = await suite.open({
            clock: T0,
            replies: {
                app_env: {seq: [{ok: IMAGE}, {ok: IMAGE_LOCAL}]},
                get_status: {err: NOT_RUNNING},
                install_service: {ok: null},
            },
        });
        await p.untilOpen('firstrun-dialog');
        await p.page.evaluate(
            () => document.querySelector('nav button[data-tab="settings"]').click());
        await p.click('#firstrun-action');
        await p.untilText('#firstrun-msg', 'Service installed — waiting for it to start…');
        await p.page.clock.runFor(1000);
        await p.settle();
        const polls = await p.count('get_status');
        await p.set('get_status', {ok: status()});
        await p.page.clock.runFor(500);
        await p.untilOpen('firstrun-dialog', false);
        // The answering wait, then refreshStatus and the Settings refresh, with no clock running.
        await p.untilCalls('get_status', polls + 3);
        await p.untilText(
            '#status-content p',
            'No active block. Pick one from "Block list" to start, or set up a schedule.');
        await p.untilText(
            '#lock-state', 'No settings password is set. Configuration can be changed freely.');
        assert.equal(
            await p.hidden('#service-section'), false, 'the new environment offers removal');
        await p.close();
    });

test('install: denied moves to relogin; an installer failure keeps its text', async () => {
    const p = await suite.open({
        replies:
            {app_env: {ok: IMAGE}, get_status: {err: NOT_RUNNING}, install_service: {ok: null}},
    });
    await p.untilOpen('firstrun-dialog');
    await p.set('get_status', {err: NOT_ALLOWED});
    await p.click('#firstrun-action');
    await p.untilText('#firstrun-title', 'Almost there');
    assert.deepEqual(await dialogFace(p), {
        title: 'Almost there',
        body: RELOGIN_BODY,
        action: 'Retry',
        secondary: null,
    });
    assert.equal(await p.disabled('#firstrun-action'), false);
    await p.close();

    const q = await suite.open({
        replies: {
            app_env: {ok: IMAGE_LOCAL},
            get_status: {err: NOT_RUNNING},
            install_service: {err: 'Authorization was dismissed.'},
        },
    });
    await q.untilOpen('firstrun-dialog');
    await q.click('#firstrun-secondary');
    await q.untilText('#firstrun-msg', 'Authorization was dismissed.');
    assert.deepEqual(await q.classes('#firstrun-msg'), ['msg', 'error']);
    assert.equal(await q.disabled('#firstrun-action'), false);
    assert.equal(await q.disabled('#firstrun-secondary'), false);
    assert.equal(await q.text('#firstrun-title'), 'Service not running');
    await q.close();
});

test('one service operation at a time, from any of the three places', async () => {
    const skew = status({update: {kind: 'update_service', from: '0.5.0', to: '0.6.1'}});
    // A first-run install runs: a second click and the version banner's update start nothing.
    const p = await suite.open({
        clock: T0,
        replies:
            {app_env: {ok: IMAGE}, get_status: {err: NOT_RUNNING}, install_service: {hold: true}},
    });
    await p.untilOpen('firstrun-dialog');
    await p.click('#firstrun-action');
    await p.untilHeld('install_service');
    // Not awaited: a second install would wait on the held call.
    await p.page.evaluate(async () => {
        (await import('/health.js')).runServiceUpdate();
    });
    await p.page.evaluate(() => document.getElementById('firstrun-action').click());
    await p.settle();
    assert.equal(await p.count('install_service'), 1);
    await p.close();

    // A service update runs: the Settings removal neither asks nor sends anything.
    const q = await suite.open({
        clock: T0,
        replies:
            {app_env: {ok: IMAGE_LOCAL}, get_status: {ok: skew}, install_service: {hold: true}},
    });
    await q.started();
    await q.click('#update-action');
    await q.untilHeld('install_service');
    await q.tab('settings');
    await q.settle();
    const reads = await q.count('get_status');
    await q.click('#service-remove');
    await q.settle();
    assert.equal(await q.count('get_status'), reads, 'no gate, no status check');
    assert.equal(await q.isOpen('service-remove-dialog'), false);
    assert.equal(await q.count('uninstall_service'), 0);
    await q.close();

    // A removal runs: the version banner's update starts nothing.
    const r = await suite.open({
        clock: T0,
        replies:
            {app_env: {ok: IMAGE_LOCAL}, get_status: {ok: skew}, uninstall_service: {hold: true}},
    });
    await r.started();
    await r.tab('settings');
    await r.click('#service-remove');
    await r.untilOpen('service-remove-dialog');
    await r.click('#service-remove-confirm');
    await r.untilHeld('uninstall_service');
    await r.page.evaluate(() => document.getElementById('update-action').click());
    await r.settle();
    assert.equal(await r.count('install_service'), 0);
    await r.close();
});

// ---------------------------------------------------------------------------------------------
// Removal from Settings

test(
    'the removal section is offered only for a local install from an image without a package',
    async () => {
        const p = await suite.open({replies: {app_env: {ok: IMAGE_LOCAL}}});
        await p.started();
        const table = [
            [IMAGE_LOCAL, true],
            [env({appimage: true, local_daemon: true, packaged_daemon: true}), false],
            [env({local_daemon: true}), false],
            [IMAGE, false],
            [null, false],
        ];
        for (const [e, offered] of table) {
            assert.equal(
                await p.page.evaluate(
                    async (x) => (await import('/service.js')).serviceRemovalOffered(x), e),
                offered, JSON.stringify(e));
        }
        await p.tab('settings');
        await p.settle();
        assert.equal(await p.hidden('#service-section'), false);
        await screenshot(p, 'settings-service-section');
        await p.close();

        const q = await suite.open({replies: {app_env: {ok: IMAGE}}});
        await q.started();
        await q.tab('settings');
        await q.settle();
        assert.equal(await q.hidden('#service-section'), true);
        await q.close();
    });

test('removal: the unlock gate first, then the status check, pomodoro before block', async () => {
    const pomodoro =
        {block_id: 1, phase: 'focus', phase_ends_unix: NOW + 60, cycle_index: 0, cycles_total: 2};
    const locked =
        status({password_set: true, unlocked: false, active: [active(block())], pomodoro});
    const p = await suite.open({
        clock: T0,
        replies: {app_env: {ok: IMAGE_LOCAL}, get_status: {ok: locked}, unlock: {ok: null}},
    });
    await p.started();
    await p.tab('settings');
    await p.settle();
    const reads = await p.count('get_status');
    await p.click('#service-remove');
    await p.untilOpen('unlock-dialog');
    assert.equal(await p.text('#service-msg'), '', 'no refusal before the gate has answered');
    await p.click('#unlock-cancel');
    await p.settle();
    assert.equal(await p.count('get_status'), reads + 1, 'a refused gate ends it');
    assert.equal(await p.text('#service-msg'), '');

    await p.click('#service-remove');
    await p.untilOpen('unlock-dialog');
    await p.page.fill('#unlock-dialog input[name=password]', 'secret');
    await p.click('#unlock-submit');
    await p.untilText(
        '#service-msg',
        'A pomodoro session is running — the service cannot be removed until it ends.');
    assert.deepEqual(await p.classes('#service-msg'), ['msg', 'error']);
    assert.deepEqual(
        (await p.calls()).slice(-3).map((c) => c.cmd), ['get_status', 'unlock', 'get_status']);

    await p.set('get_status', {ok: status({active: [active(block())]})});
    await p.click('#service-remove');
    await p.untilText(
        '#service-msg', 'A block is running — the service cannot be removed until it ends.');
    await p.set('get_status', {seq: [{ok: status()}, {err: NOT_RUNNING}]});
    await p.click('#service-remove');
    await p.untilText('#service-msg', notRunning(IMAGE_LOCAL_ADVICE));
    assert.equal(await p.isOpen('service-remove-dialog'), false);
    assert.equal(await p.count('uninstall_service'), 0);
    await p.close();
});

test('removal dialog: texts, focus on Cancel; Cancel and Escape close it while idle', async () => {
    const p = await suite.open({replies: {app_env: {ok: IMAGE_LOCAL}}});
    await p.started();
    await p.tab('settings');
    await p.click('#service-remove');
    await p.untilOpen('service-remove-dialog');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'service-remove-cancel');
    assert.deepEqual(await p.texts('#service-remove-dialog .dialog-list li'), [
        'Blocking stops: the Wrenmoore service (wrenmoored) and its systemd unit are removed from this computer.',
        'The browser DNS-over-HTTPS policy files are removed, or put back as they were before Wrenmoore — restart your browsers once afterwards.',
        'Your saved blocks, schedules, stats and settings password are kept, in /var/lib/wrenmoore and /etc/wrenmoore.',
    ]);
    await screenshot(p, 'service-remove-dialog');
    await p.page.keyboard.press('Escape');
    await p.untilOpen('service-remove-dialog', false);
    await p.click('#service-remove');
    await p.untilOpen('service-remove-dialog');
    await p.click('#service-remove-cancel');
    await p.untilOpen('service-remove-dialog', false);
    await p.close();
});

test(
    'a failed removal keeps the dialog; Confirm works again only while the service answers',
    async () => {
        const p = await suite.open({
            replies: {
                app_env: {ok: IMAGE_LOCAL},
                uninstall_service: {err: 'Removing the service failed (exit 1): boom'}
            },
        });
        await p.started();
        await p.tab('settings');
        await p.click('#service-remove');
        await p.untilOpen('service-remove-dialog');
        await p.click('#service-remove-confirm');
        await p.untilText('#service-remove-msg', 'Removing the service failed (exit 1): boom');
        assert.deepEqual(await p.classes('#service-remove-msg'), ['msg', 'error']);
        await p.until(
            () => !document.getElementById('service-remove-confirm').disabled, undefined,
            {what: 'confirm enabled'});
        assert.equal(await p.disabled('#service-remove-cancel'), false);
        assert.equal(await p.isOpen('service-remove-dialog'), true);
        assert.equal(await p.isOpen('firstrun-dialog'), false);

        await p.set('get_status', {err: NOT_RUNNING});
        await p.click('#service-remove-confirm');
        await p.untilCalls('uninstall_service', 2);
        await p.until(
            () => !document.getElementById('service-remove-cancel').disabled, undefined,
            {what: 'cancel enabled'});
        await p.settle();
        assert.equal(await p.disabled('#service-remove-confirm'), true);
        assert.equal(await p.isOpen('service-remove-dialog'), true);
        await p.close();
    });

test(
    'a successful removal: Escape held while it runs, then mode removed across failing polls',
    async () => {
        const p = await suite.open({
            clock: T0,
            replies: {
                app_env: {ok: IMAGE_LOCAL},
                uninstall_service: {hold: true},
                install_service: {hold: true}
            },
        });
        await p.started();
        await p.tab('settings');
        await p.click('#service-remove');
        await p.untilOpen('service-remove-dialog');
        await p.click('#service-remove-confirm');
        await p.untilText('#service-remove-msg', 'Removing… authorize when prompted.');
        assert.deepEqual(await p.classes('#service-remove-msg'), ['msg']);
        await countCloses(p, 'service-remove-dialog');
        await pressEscapeTwice(p);
        assert.equal(await p.isOpen('service-remove-dialog'), true);
        assert.equal(await p.page.evaluate(() => window.__closes), 0);
        await p.set('get_status', {err: NOT_RUNNING});
        await p.page.clock.runFor(5000);
        await p.untilText('#status-content p', 'Removing service…');
        assert.deepEqual(await p.classes('#status-content p'), ['msg']);
        assert.equal(await p.isOpen('firstrun-dialog'), false);

        await p.set('app_env', {err: 'gone'});
        await p.release('uninstall_service', {ok: null});
        await p.untilOpen('firstrun-dialog');
        assert.equal(await p.isOpen('service-remove-dialog'), false);
        assert.deepEqual(await dialogFace(p), {
            title: 'Service removed',
            body: REMOVED_BODY,
            action: 'Reinstall system service',
            secondary: null,
        });
        assert.equal(await p.hidden('#service-section'), true);
        await p.page.clock.runFor(10000);
        await p.untilCalls('get_status', 4);
        await p.settle();
        assert.equal(await p.text('#firstrun-title'), 'Service removed');
        assert.equal(await p.text('#status-content p'), notRunning(IMAGE_INSTALL_ADVICE));
        await screenshot(p, 'firstrun-removed');

        await p.click('#firstrun-action');
        await p.untilHeld('install_service');
        assert.equal(await p.text('#firstrun-msg'), 'Installing… authorize when prompted.');
        await p.close();
    });
