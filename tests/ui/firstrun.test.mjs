// First-run dialog, the install flow, and the removal of the service from Settings.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {active, block, env, NOT_ALLOWED, NOT_RUNNING, NOW, startSuite, status} from './harness.mjs';

let suite;
before(async () => {
    suite = await startSuite();
});
after(async () => {
    await suite.close();
});

const IMAGE_LOCAL = env({appimage: true, local_daemon: true});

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
        [NOT_RUNNING, env({appimage: true}), false, 'install'],
        [NOT_RUNNING, env({appimage: true}), true, 'removed'],
        [NOT_RUNNING, env(), false, null],
        [NOT_RUNNING, null, true, null],
        [
            'Could not reach the Wrenmoore daemon.\n\n(connect /run/wrenmoore/sock: Too many open files)',
            IMAGE_LOCAL, false, null
        ],
    ];
    for (const [text, e, removed, mode] of table) {
        assert.equal(
            await p.page.evaluate(
                async (a) => (await import('/main.js')).firstRunModeFor(...a), [text, e, removed]),
            mode,
            `${text.slice(0, 30)} ${JSON.stringify(e)} ${removed}`,
        );
    }
    await p.close();
});

test('the dialog\'s texts per mode', async () => {
    const cases = [
        [
            env({packaged_daemon: true}), 'Service not running',
            /^Wrenmoore is installed by your package manager \(\/usr\/bin\/wrenmoored\)/, 'Retry',
            true
        ],
        [env({local_daemon: true}), 'Service not running', /then press Retry\.$/, 'Retry', true],
        [
            IMAGE_LOCAL, 'Service not running',
            /then press Retry\. If it will not start, Reinstall service re-runs the installer \(you'll be asked to authorize\)\.$/,
            'Retry', false
        ],
        [
            env({appimage: true}), 'Set up Wrenmoore',
            /managed by your organization"; restart them once after installing\.$/,
            'Install system service', true
        ],
    ];
    for (const [e, title, body, action, secondaryHidden] of cases) {
        const p = await suite.open({replies: {app_env: {ok: e}, get_status: {err: NOT_RUNNING}}});
        await p.untilOpen('firstrun-dialog');
        assert.equal(await p.text('#firstrun-title'), title);
        assert.match(await p.text('#firstrun-body'), body);
        assert.equal(await p.text('#firstrun-action'), action);
        assert.equal(await p.hidden('#firstrun-secondary'), secondaryHidden);
        await p.close();
    }
    // Neither install nor an image: no dialog, only the status message.
    const q = await suite.open({replies: {get_status: {err: NOT_RUNNING}}});
    await q.untilText('#status-content p', NOT_RUNNING);
    assert.equal(await q.isOpen('firstrun-dialog'), false);
    await q.close();
});

test('relogin survives polls and Escape; Retry leaves it open with an empty message', async () => {
    const p = await suite.open(
        {clock: NOW * 1000, replies: {app_env: {ok: IMAGE_LOCAL}, get_status: {err: NOT_ALLOWED}}});
    await p.untilOpen('firstrun-dialog');
    assert.equal(await p.text('#firstrun-title'), 'Almost there');
    await p.page.evaluate(() => {
        document.getElementById('firstrun-msg').textContent = 'mine';
    });
    await p.page.clock.runFor(5000);
    await p.untilCalls('get_status', 2);
    await p.settle();
    assert.equal(
        await p.text('#firstrun-msg'), 'mine', 'a poll in the same mode leaves the dialog alone');
    for (let i = 0; i < 3; i++) {
        await p.page.keyboard.press('Escape');
        await p.settle();
        assert.equal(await p.isOpen('firstrun-dialog'), true);
    }
    await p.set('get_status', {hold: true});
    await p.click('#firstrun-action');
    await p.untilText('#firstrun-msg', 'Checking…');
    await p.release('get_status', {err: NOT_ALLOWED});
    await p.untilText('#firstrun-msg', '');
    assert.equal(await p.isOpen('firstrun-dialog'), true);
    // A success closes it.
    await p.set('get_status', {ok: status()});
    await p.click('#firstrun-action');
    await p.untilOpen('firstrun-dialog', false);
    await p.close();
});

test(
    'install from the dialog: ok closes and refreshes at once (Settings too when shown)',
    async () => {
        const p = await suite.open({
            clock: NOW * 1000,
            replies: {
                app_env: {seq: [{ok: env({appimage: true})}, {ok: IMAGE_LOCAL}]},
                get_status: {err: NOT_RUNNING},
                install_service: {hold: true},
            },
        });
        await p.untilOpen('firstrun-dialog');
        await p.page.evaluate(
            () => document.querySelector('nav button[data-tab="settings"]').click());
        await p.click('#firstrun-action');
        await p.untilText('#firstrun-msg', 'Installing… authorize when prompted.');
        assert.equal(await p.disabled('#firstrun-action'), true);
        assert.equal(await p.disabled('#firstrun-secondary'), true);
        await p.page.clock.runFor(5000);
        await p.untilText('#status-content p', 'Restarting service…');
        assert.equal(await p.isOpen('firstrun-dialog'), true);
        const polls = await p.count('get_status');
        await p.set('get_status', {ok: status()});
        await p.release('install_service', {ok: null});
        await p.untilOpen('firstrun-dialog', false);
        // waitForService, then refreshStatus, then the Settings refresh: three more reads.
        await p.untilCalls('get_status', polls + 3);
        await p.untilText(
            '#lock-state', 'No settings password is set. Configuration can be changed freely.');
        assert.equal(
            await p.hidden('#service-section'), false,
            'the new environment shows the removal section');
        await p.close();
    });

test(
    'install from the dialog: timeout after 15 s, then the first successful poll closes it',
    async () => {
        const p = await suite.open({
            clock: NOW * 1000,
            replies: {
                app_env: {ok: env({appimage: true})},
                get_status: {err: NOT_RUNNING},
                install_service: {ok: null}
            },
        });
        await p.untilOpen('firstrun-dialog');
        await p.click('#firstrun-action');
        await p.untilText('#firstrun-msg', 'Service installed — waiting for it to start…');
        await p.page.clock.runFor(14000);
        await p.settle();
        assert.equal(await p.text('#firstrun-msg'), 'Service installed — waiting for it to start…');
        await p.page.clock.runFor(1500);
        await p.untilText(
            '#firstrun-msg',
            'The service was installed but isn\'t answering yet. It may still be starting — this screen will close by itself once it\'s reachable.',
        );
        assert.deepEqual(await p.classes('#firstrun-msg'), ['msg', 'error']);
        assert.equal(await p.disabled('#firstrun-action'), false);
        await p.set('get_status', {ok: status()});
        await p.page.clock.runFor(5000);
        await p.untilOpen('firstrun-dialog', false);
        await p.close();
    });

test(
    'install from the dialog: denied moves to relogin, an installer failure keeps its text',
    async () => {
        const p = await suite.open({
            replies: {
                app_env: {ok: env({appimage: true})},
                get_status: {err: NOT_RUNNING},
                install_service: {ok: null}
            },
        });
        await p.untilOpen('firstrun-dialog');
        await p.set('get_status', {err: NOT_ALLOWED});
        await p.click('#firstrun-action');
        await p.untilText('#firstrun-title', 'Almost there');
        assert.equal(await p.text('#firstrun-action'), 'Retry');
        await p.close();

        const q = await suite.open({
            replies: {
                app_env: {ok: IMAGE_LOCAL},
                get_status: {err: NOT_RUNNING},
                install_service: {err: 'pkexec: exit status 126'}
            },
        });
        await q.untilOpen('firstrun-dialog');
        await q.click('#firstrun-secondary');
        await q.untilText('#firstrun-msg', 'pkexec: exit status 126');
        assert.deepEqual(await q.classes('#firstrun-msg'), ['msg', 'error']);
        assert.equal(await q.disabled('#firstrun-action'), false);
        assert.equal(await q.disabled('#firstrun-secondary'), false);
        assert.equal(await q.text('#firstrun-title'), 'Service not running');
        await q.close();
    });

// ---------------------------------------------------------------------------------------------
// Removal from Settings

test(
    'the removal section is offered only for a local install from an image without a package',
    async () => {
        const cases = [
            [IMAGE_LOCAL, false],
            [env({appimage: true, local_daemon: true, packaged_daemon: true}), true],
            [env({local_daemon: true}), true],
            [env({appimage: true}), true],
        ];
        for (const [e, hidden] of cases) {
            const p = await suite.open({replies: {app_env: {ok: e}}});
            await p.started();
            await p.tab('settings');
            await p.settle();
            assert.equal(await p.hidden('#service-section'), hidden, JSON.stringify(e));
            await p.close();
        }
    });

test('removal refusals: a pomodoro session outranks running blocks', async () => {
    const running = status({
        active: [active(block())],
        pomodoro: {
            block_id: 1,
            phase: 'focus',
            phase_ends_unix: NOW + 60,
            cycle_index: 0,
            cycles_total: 2
        },
    });
    const p = await suite.open({replies: {app_env: {ok: IMAGE_LOCAL}, get_status: {ok: running}}});
    await p.started();
    await p.tab('settings');
    await p.click('#service-remove');
    await p.untilText(
        '#service-msg',
        'A pomodoro session is running — the service cannot be removed until it ends.');
    assert.deepEqual(await p.classes('#service-msg'), ['msg', 'error']);
    await p.set('get_status', {ok: status({active: [active(block())]})});
    await p.click('#service-remove');
    await p.untilText(
        '#service-msg', 'A block is running — the service cannot be removed until it ends.');
    assert.equal(await p.isOpen('service-remove-dialog'), false);
    await p.close();
});

test('removal: locked settings ask first; Cancel and Escape close the dialog', async () => {
    const p = await suite.open({
        replies: {
            app_env: {ok: IMAGE_LOCAL},
            get_status: {ok: status({password_set: true, unlocked: false})}
        }
    });
    await p.started();
    await p.tab('settings');
    await p.click('#service-remove');
    await p.untilOpen('unlock-dialog');
    await p.click('#unlock-cancel');
    await p.settle();
    assert.equal(await p.isOpen('service-remove-dialog'), false);

    await p.set('get_status', {ok: status()});
    await p.click('#service-remove');
    await p.untilOpen('service-remove-dialog');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'service-remove-cancel');
    assert.deepEqual(await p.texts('#service-remove-dialog .dialog-list li'), [
        'Blocking stops: the Wrenmoore service (wrenmoored) and its systemd unit are removed from this computer.',
        'The browser DNS-over-HTTPS policy files are removed, or put back as they were before Wrenmoore — restart your browsers once afterwards.',
        'Your saved blocks, schedules, stats and settings password are kept, in /var/lib/wrenmoore and /etc/wrenmoore.',
    ]);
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
            replies: {app_env: {ok: IMAGE_LOCAL}, uninstall_service: {err: 'Blocking is active.'}}
        });
        await p.started();
        await p.tab('settings');
        await p.click('#service-remove');
        await p.untilOpen('service-remove-dialog');
        await p.click('#service-remove-confirm');
        await p.untilText('#service-remove-msg', 'Blocking is active.');
        await p.until(
            () => !document.getElementById('service-remove-confirm').disabled, undefined,
            {what: 'confirm enabled'});
        assert.equal(await p.disabled('#service-remove-cancel'), false);
        assert.equal(await p.isOpen('service-remove-dialog'), true);

        await p.set('get_status', {err: NOT_RUNNING});
        await p.click('#service-remove-confirm');
        await p.untilCalls('uninstall_service', 2);
        await p.until(
            () => !document.getElementById('service-remove-cancel').disabled, undefined,
            {what: 'cancel enabled'});
        await p.settle();
        assert.equal(await p.disabled('#service-remove-confirm'), true);
        await p.close();
    });

test(
    'a successful removal: mode removed across failing polls, even without app_env; reinstall runs the install',
    async () => {
        const p = await suite.open({
            clock: NOW * 1000,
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
        await p.page.keyboard.press('Escape');
        await p.settle();
        assert.equal(
            await p.isOpen('service-remove-dialog'), true, 'Escape is ignored while removing');
        await p.set('get_status', {err: NOT_RUNNING});
        await p.page.clock.runFor(5000);
        await p.untilText('#status-content p', 'Removing service…');
        assert.equal(await p.isOpen('firstrun-dialog'), false);

        await p.set('app_env', {err: 'gone'});
        await p.release('uninstall_service', {ok: null});
        await p.untilOpen('firstrun-dialog');
        assert.equal(await p.isOpen('service-remove-dialog'), false);
        assert.equal(await p.text('#firstrun-title'), 'Service removed');
        assert.equal(await p.text('#firstrun-action'), 'Reinstall system service');
        assert.equal(await p.hidden('#service-section'), true);
        await p.page.clock.runFor(10000);
        await p.untilCalls('get_status', 4);
        await p.settle();
        assert.equal(await p.text('#firstrun-title'), 'Service removed');

        await p.click('#firstrun-action');
        await p.untilHeld('install_service');
        assert.equal(await p.text('#firstrun-msg'), 'Installing… authorize when prompted.');
        await p.close();
    });
