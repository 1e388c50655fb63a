// The release-check disclosure, the newer-release notice and the Settings controls.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {
    active,
    block,
    env,
    health,
    NOT_RUNNING,
    NOW,
    SITE,
    startSuite,
    status,
    updateInfo
} from './harness.mjs';
import {screenshot} from './screenshots.mjs';

let suite;
before(async () => {
    suite = await startSuite();
});
after(async () => {
    await suite.close();
});

const NOTICE = 'Wrenmoore 0.7.0 is available (released 2030-01-01) — you have 0.6.1.';
const withNotice = (over = {}) => updateInfo({
    enabled: true,
    latest: {
        version: '0.7.0',
        published: '2030-01-01',
        notes_url: `https://${SITE}/releases/0.7.0`
    },
    available: true,
    status: 'Checked just now: Wrenmoore 0.7.0 is available.',
    notice: NOTICE,
    ...over,
});

test(
    'disclosure: shown once when checks are on but undisclosed; acknowledged on every such refresh',
    async () => {
        const p = await suite.open({
            clock: NOW * 1000,
            replies: {
                get_update_info: {ok: updateInfo({enabled: true, disclosed: false})},
                acknowledge_update_check: {err: 'x'}
            },
        });
        await p.started();
        await p.until(
            () => !document.getElementById('update-disclosure').hidden, undefined,
            {what: 'disclosure'});
        assert.equal(
            await p.text('#update-disclosure p'),
            `Wrenmoore checks ${SITE} once a day for a newer release. Only the version number is exchanged and nothing is downloaded; you can turn this off in Settings.`);
        await screenshot(p, 'status-release-disclosure');
        // It stays through the polls until the user acknowledges it.
        await p.page.clock.runFor(10000);
        await p.untilCalls('acknowledge_update_check', 3);
        await p.settle();
        assert.equal(await p.hidden('#update-disclosure'), false);
        await p.click('#update-disclosure-ok');
        assert.equal(await p.hidden('#update-disclosure'), true);
        await p.page.clock.runFor(5000);
        await p.untilCalls('acknowledge_update_check', 4);
        await p.settle();
        assert.equal(
            await p.hidden('#update-disclosure'), true,
            'once per page life, even while acknowledging fails');
        assert.equal(await p.count('set_update_check_enabled'), 0, '"Got it" sends nothing');
        await p.close();
    });

test(
    'disclosure: not under the first-run dialog; shown and acknowledged once the dialog closes',
    async () => {
        const p = await suite.open({
            clock: NOW * 1000,
            replies: {
                app_env: {ok: env({appimage: true})},
                get_status: {err: NOT_RUNNING},
                get_update_info: {ok: updateInfo({enabled: true, disclosed: false})},
                acknowledge_update_check: {ok: updateInfo({enabled: true, disclosed: true})},
            },
        });
        await p.untilOpen('firstrun-dialog');
        await p.page.clock.runFor(10000);
        await p.untilCalls('get_update_info', 3);
        await p.settle();
        assert.equal(await p.hidden('#update-disclosure'), true);
        assert.equal(await p.count('acknowledge_update_check'), 0);
        assert.equal(
            await p.hidden('#update-check-row'), false, 'the Settings row follows the view');

        // The service answers: the dialog closes and the same refresh shows and records it.
        await p.set('get_status', {ok: status()});
        await p.page.clock.runFor(5000);
        await p.untilOpen('firstrun-dialog', false);
        await p.untilCalls('acknowledge_update_check', 1);
        assert.equal(await p.hidden('#update-disclosure'), false);
        await screenshot(p, 'status-release-disclosure-after-firstrun');
        await p.close();
    });

test(
    'disclosure: Turn off hides it on success; a failure keeps it and reports in Settings',
    async () => {
        const p = await suite.open({
            replies: {
                get_update_info: {ok: updateInfo({enabled: true, disclosed: false})},
                acknowledge_update_check: {ok: updateInfo({enabled: true, disclosed: true})},
                set_update_check_enabled:
                    {err: 'could not save update-check.json: Read-only file system'},
            },
        });
        await p.started();
        await p.until(
            () => !document.getElementById('update-disclosure').hidden, undefined,
            {what: 'disclosure'});
        await p.click('#update-disclosure-off');
        await p.untilText('#prefs-msg', 'could not save update-check.json: Read-only file system');
        assert.deepEqual(await p.classes('#prefs-msg'), ['msg', 'error']);
        assert.equal(await p.hidden('#update-disclosure'), false);
        assert.deepEqual((await p.calls('set_update_check_enabled'))[0].args, {enabled: false});
        assert.equal(
            await p.page.isChecked('#update-check-toggle'), true,
            'put back to the last view\'s state');
        await p.set('set_update_check_enabled', {ok: updateInfo({enabled: false})});
        await p.click('#update-disclosure-off');
        await p.until(
            () => document.getElementById('update-disclosure').hidden, undefined, {what: 'hidden'});
        assert.equal(await p.count('check_for_update'), 0);
        await p.close();
    });

test(
    'notice: yields to a running block and to the skew banner, then returns untouched',
    async () => {
        const p = await suite.open({
            clock: NOW * 1000,
            replies: {get_update_info: {ok: withNotice()}, open_url: {err: 'link refused'}}
        });
        await p.started();
        await p.until(
            () => !document.getElementById('update-notice').hidden, undefined, {what: 'notice'});
        assert.equal(await p.text('#update-notice-text'), NOTICE);
        assert.equal(await p.hidden('#update-notes'), false);
        await screenshot(p, 'status-release-notice');
        await p.click('#update-notes');
        await p.untilText('#update-notice-msg', 'link refused');
        assert.equal(await p.hidden('#update-notice-msg'), false);
        assert.deepEqual(
            (await p.calls('open_url'))[0].args, {url: `https://${SITE}/releases/0.7.0`});

        await p.set('get_status', {ok: status({active: [active(block())]})});
        await p.page.clock.runFor(5000);
        await p.until(
            () => document.getElementById('update-notice').hidden, undefined,
            {what: 'hidden for a block'});
        await p.set('get_status', {
            ok: status({
                update: {kind: 'gui_outdated', gui: '0.6.1', daemon: '0.7.0'},
                health: health({daemon_version: '0.7.0'})
            })
        });
        await p.page.clock.runFor(5000);
        await p.until(
            () => !document.getElementById('update-banner').hidden, undefined,
            {what: 'skew banner'});
        assert.equal(await p.hidden('#update-notice'), true);
        await p.set('get_status', {ok: status()});
        await p.page.clock.runFor(5000);
        await p.until(
            () => !document.getElementById('update-notice').hidden, undefined,
            {what: 'notice back'});
        assert.equal(
            await p.text('#update-notice-msg'), 'link refused', 'same notice: not rewritten');
        await p.close();
    });

test(
    'notice: no link hides What\'s new; Dismiss applies its result or shows its failure',
    async () => {
        const p = await suite.open({
            replies: {
                get_update_info: {
                    ok: withNotice({latest: {version: '0.7.0', published: null, notes_url: null}})
                },
                dismiss_update: {err: 'dismiss failed'},
            },
        });
        await p.started();
        await p.until(
            () => !document.getElementById('update-notice').hidden, undefined, {what: 'notice'});
        assert.equal(await p.hidden('#update-notes'), true);
        await p.click('#update-dismiss');
        await p.untilText('#update-notice-msg', 'dismiss failed');
        assert.equal(await p.hidden('#update-notice'), false);
        await p.set('dismiss_update', {ok: withNotice({dismissed: true, notice: null})});
        await p.click('#update-dismiss');
        await p.until(
            () => document.getElementById('update-notice').hidden, undefined, {what: 'dismissed'});
        assert.deepEqual((await p.calls('dismiss_update')).map((c) => c.args), [{}, {}]);
        await p.close();
    });

test('settings controls mirror the view; turning checks on starts a check, off starts none', async () => {
    const p = await suite.open({
        replies: {
            get_update_info: {
                ok: updateInfo({
                    enabled: false,
                    status: 'Not checked yet.',
                    persist_error: 'no configuration directory'
                })
            },
            set_update_check_enabled: {ok: updateInfo({enabled: true, status: 'Not checked yet.'})},
            check_for_update: {hold: true},
        },
    });
    await p.started();
    await p.tab('settings');
    await p.untilText('#update-check-persist', 'no configuration directory');
    assert.equal(await p.hidden('#update-check-persist'), false);
    assert.equal(await p.hidden('#update-check-row'), true);
    assert.equal(await p.page.isChecked('#update-check-toggle'), false);
    assert.match(
        await p.text('#prefs label:nth-of-type(3)'),
        /Check wrenmoore\.app once a day for a newer release \(version number only; nothing is downloaded\)/);

    await p.page.click('#update-check-toggle');
    await p.untilHeld('check_for_update');
    assert.deepEqual((await p.calls('set_update_check_enabled'))[0].args, {enabled: true});
    assert.equal(await p.text('#update-check-status'), 'Checking…');
    assert.equal(await p.disabled('#update-check-now'), true);
    assert.equal(await p.hidden('#update-check-row'), false);
    assert.equal(await p.hidden('#update-check-persist'), true);
    await p.release(
        'check_for_update',
        {ok: updateInfo({enabled: true, status: 'Checked just now: up to date (0.6.1).'})});
    await p.untilText('#update-check-status', 'Checked just now: up to date (0.6.1).');
    await screenshot(p, 'settings-release-check');
    assert.equal(await p.disabled('#update-check-now'), false);

    await p.set('set_update_check_enabled', {ok: updateInfo({enabled: false})});
    await p.page.click('#update-check-toggle');
    await p.untilCalls('set_update_check_enabled', 2);
    await p.settle();
    assert.equal(await p.count('check_for_update'), 1);
    await p.close();
});

test(
    'Check now: a failure shows its message and enables the button again; checking disables it',
    async () => {
        const p = await suite.open({
            replies: {
                get_update_info:
                    {ok: updateInfo({enabled: true, checking: true, status: 'Checking…'})},
                check_for_update: {err: 'Update checks are turned off.'},
            },
        });
        await p.started();
        await p.tab('settings');
        await p.until(
            () => document.getElementById('update-check-now').disabled, undefined,
            {what: 'disabled while checking'});
        await p.set(
            'get_update_info',
            {ok: updateInfo({enabled: true, status: 'Checked 3 min ago: up to date (0.6.1).'})});
        await p.tab('settings');
        await p.untilText('#update-check-status', 'Checked 3 min ago: up to date (0.6.1).');
        await p.click('#update-check-now');
        await p.untilText('#update-check-status', 'Update checks are turned off.');
        assert.deepEqual((await p.calls('check_for_update'))[0].args, {});
        assert.equal(await p.disabled('#update-check-now'), false);
        await p.close();
    });

test('the switch is not overwritten while its change is on its way', async () => {
    const p = await suite.open({
        clock: NOW * 1000,
        replies: {
            get_update_info: {ok: updateInfo({enabled: false})},
            set_update_check_enabled: {hold: true}
        }
    });
    await p.started();
    await p.tab('settings');
    await p.untilCalls('get_update_info', 2);
    await p.page.click('#update-check-toggle');
    await p.untilHeld('set_update_check_enabled');
    await p.page.clock.runFor(5000);
    await p.untilCalls('get_update_info', 3);
    await p.settle();
    assert.equal(await p.page.isChecked('#update-check-toggle'), true);
    await p.release('set_update_check_enabled', {err: 'nope'});
    await p.until(
        () => !document.getElementById('update-check-toggle').checked, undefined,
        {what: 'put back'});
    await p.close();
});
