// The unlock gate and its dialog, the password form, and the Settings tab.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {ERR, health, NOT_RUNNING, startSuite, status} from './harness.mjs';

let suite;
before(async () => {
    suite = await startSuite();
});
after(async () => {
    await suite.close();
});

const LOCKED = status({password_set: true, unlocked: false});
const UNLOCKED = status({password_set: true, unlocked: true});

async function settingsTab(replies = {}) {
    const p = await suite.open({
        replies:
            {set_settings: {ok: null}, set_password: {ok: null}, unlock: {ok: null}, ...replies}
    });
    await p.started();
    await p.tab('settings');
    await p.until(
        () => document.getElementById('lock-state').textContent !== '', undefined,
        {what: 'lock state'});
    return p;
}

function gate(p) {
    // Starts a gate call and leaves its answer in window.__gate.
    return p.page.evaluate(async () => {
        const m = await import('/unlock.js');
        window.__gate = window.__gate || [];
        const i = window.__gate.length;
        window.__gate.push('pending');
        m.ensureUnlocked().then((v) => {
            window.__gate[i] = v;
        });
    });
}

test('no password: the line, the form\'s mode, and gates that never ask', async () => {
    const p = await settingsTab();
    assert.equal(
        await p.text('#lock-state'),
        'No settings password is set. Configuration can be changed freely.');
    assert.deepEqual(await p.classes('#lock-state'), ['lock-state']);
    assert.equal(await p.hidden('#old-pw-label'), true);
    assert.equal(await p.hidden('#password-clear'), true);
    assert.equal(await p.text('#password-submit'), 'Set password');
    await gate(p);
    await p.until(() => window.__gate[0] === true, undefined, {what: 'gate answered'});
    assert.equal(await p.isOpen('unlock-dialog'), false);
    await p.close();
});

test('lock line and form mode with a password', async () => {
    const p = await settingsTab({get_status: {ok: UNLOCKED}});
    assert.equal(await p.text('#lock-state'), 'Password is set. Settings are currently unlocked.');
    assert.deepEqual(await p.classes('#lock-state'), ['lock-state', 'unlocked']);
    assert.equal(await p.hidden('#old-pw-label'), false);
    assert.equal(await p.hidden('#password-clear'), false);
    assert.equal(await p.text('#password-submit'), 'Change password');
    await p.set('get_status', {ok: LOCKED});
    await p.tab('settings');
    await p.untilText('#lock-state', 'Password is set. Settings are locked.');
    assert.deepEqual(await p.classes('#lock-state'), ['lock-state', 'locked']);
    await p.close();
});

test(
    'unlock dialog: a wrong password keeps it open; the right one answers every waiting gate',
    async () => {
        const p =
            await settingsTab({get_status: {ok: LOCKED}, unlock: {err: ERR.incorrect_password}});
        await gate(p);
        await gate(p);
        await p.untilOpen('unlock-dialog');
        assert.equal(await p.page.evaluate(() => document.activeElement.name), 'password');
        await p.page.keyboard.type('  wrong ');
        await p.page.keyboard.press('Enter');
        await p.untilText('#unlock-msg', ERR.incorrect_password);
        assert.deepEqual(await p.classes('#unlock-msg'), ['msg', 'error']);
        assert.equal(await p.isOpen('unlock-dialog'), true);
        assert.equal(await p.page.inputValue('#unlock-form [name=password]'), '  wrong ');
        assert.deepEqual((await p.calls('unlock'))[0].args, {password: '  wrong '});
        assert.deepEqual(await p.page.evaluate(() => window.__gate), ['pending', 'pending']);

        await p.set('unlock', {ok: null});
        await p.page.fill('#unlock-form [name=password]', '');
        await p.click('#unlock-submit');
        await p.untilOpen('unlock-dialog', false);
        assert.deepEqual((await p.calls('unlock'))[1].args, {password: ''});
        await p.until(
            () => window.__gate.every((g) => g === true), undefined, {what: 'both gates true'});
        // The next opening starts empty.
        await gate(p);
        await p.untilOpen('unlock-dialog');
        assert.equal(await p.page.inputValue('#unlock-form [name=password]'), '');
        assert.equal(await p.text('#unlock-msg'), '');
        await p.page.keyboard.press('Escape');
        await p.until(() => window.__gate[2] === false, undefined, {what: 'Escape answers false'});
        assert.equal(await p.isOpen('unlock-dialog'), false);
        await p.close();
    });

test(
    'the gate answers true when the status cannot be read; the change then fails by itself',
    async () => {
        const p = await settingsTab();
        await p.set('get_status', {err: NOT_RUNNING});
        await p.set('set_settings', {err: NOT_RUNNING});
        await p.page.click('#notifications-toggle');
        await p.untilText('#prefs-msg', NOT_RUNNING);
        assert.equal(await p.isOpen('unlock-dialog'), false);
        assert.equal(await p.page.isChecked('#notifications-toggle'), true, 'flipped back');
        await p.close();
    });

test(
    'set password: checks before sending, old as null when empty, fields emptied on success',
    async () => {
        const p = await settingsTab();
        await p.page.fill('#password-form [name=new]', '');
        await p.click('#password-submit');
        await p.untilText('#password-msg', 'new password cannot be empty');
        assert.deepEqual(await p.classes('#password-msg'), ['msg', 'error']);
        await p.page.fill('#password-form [name=new]', 'secret ');
        await p.page.fill('#password-form [name=confirm]', 'secret');
        await p.click('#password-submit');
        await p.untilText('#password-msg', 'passwords do not match');
        assert.equal(await p.count('set_password'), 0);

        await p.set('get_status', {ok: UNLOCKED});
        await p.page.fill('#password-form [name=confirm]', 'secret ');
        await p.click('#password-submit');
        await p.untilText('#password-msg', 'password updated');
        assert.deepEqual((await p.calls('set_password'))[0].args, {old: null, new: 'secret '});
        assert.deepEqual(await p.classes('#password-msg'), ['msg']);
        await p.untilText('#lock-state', 'Password is set. Settings are currently unlocked.');
        assert.equal(await p.page.inputValue('#password-form [name=new]'), '');
        assert.equal(await p.page.inputValue('#password-form [name=confirm]'), '');
        await p.settle();
        assert.equal(
            await p.text('#password-msg'), 'password updated',
            'the refresh clears only at its start');
        await p.close();
    });

test('a refused change keeps the fields; remove needs the current password', async () => {
    const p = await settingsTab(
        {get_status: {ok: LOCKED}, set_password: {err: ERR.current_password_required}});
    await p.page.fill('#password-form [name=new]', 'n');
    await p.page.fill('#password-form [name=confirm]', 'n');
    await p.click('#password-submit');
    await p.untilText('#password-msg', ERR.current_password_required);
    assert.equal(await p.page.inputValue('#password-form [name=new]'), 'n');
    assert.equal(await p.isOpen('unlock-dialog'), false, 'no gate before set_password');

    await p.click('#password-clear');
    await p.untilText('#password-msg', 'enter your current password to remove it');
    assert.equal(await p.count('set_password'), 1);
    await p.set('set_password', {ok: null});
    await p.set('get_status', {ok: status()});
    await p.page.fill('#password-form [name=old]', ' old ');
    await p.click('#password-clear');
    await p.untilText('#password-msg', 'password removed');
    assert.deepEqual((await p.calls('set_password'))[1].args, {old: ' old ', new: null});
    await p.untilText(
        '#lock-state', 'No settings password is set. Configuration can be changed freely.');
    await p.close();
});

test('switches: both sent as shown, the tab redrawn, the confirmation kept', async () => {
    const p = await settingsTab();
    assert.equal(await p.page.isChecked('#notifications-toggle'), true);
    assert.equal(await p.page.isChecked('#instant-breaks-toggle'), true);
    await p.set(
        'get_status', {ok: status({settings: {notifications: false, instant_breaks: true}})});
    await p.page.click('#notifications-toggle');
    await p.untilCalls('set_settings', 1);
    assert.deepEqual(
        (await p.calls('set_settings'))[0].args,
        {settings: {notifications: false, instant_breaks: true}});
    await p.untilText('#prefs-msg', 'notifications off');
    await p.untilCalls('get_status', 5);
    await p.settle();
    assert.equal(await p.text('#prefs-msg'), 'notifications off');
    await p.page.click('#instant-breaks-toggle');
    await p.untilText('#prefs-msg', 'instant breaks off');
    assert.deepEqual(
        (await p.calls('set_settings'))[1].args,
        {settings: {notifications: false, instant_breaks: false}});
    await p.close();
});

test('switches: a cancelled unlock and a refusal both turn the switch back', async () => {
    const p = await settingsTab({get_status: {ok: LOCKED}});
    await p.page.click('#instant-breaks-toggle');
    await p.untilOpen('unlock-dialog');
    await p.click('#unlock-cancel');
    await p.until(
        () => document.getElementById('instant-breaks-toggle').checked, undefined,
        {what: 'switch back'});
    assert.equal(await p.count('set_settings'), 0);
    assert.equal(await p.text('#prefs-msg'), '');

    await p.set('get_status', {ok: UNLOCKED});
    await p.set('set_settings', {err: 'save failed: disk full'});
    await p.page.click('#notifications-toggle');
    await p.untilText('#prefs-msg', 'save failed: disk full');
    assert.deepEqual(await p.classes('#prefs-msg'), ['msg', 'error']);
    assert.equal(await p.page.isChecked('#notifications-toggle'), true);
    await p.close();
});

test('instant-breaks note and diagnostics line', async () => {
    const note =
        'Instant breaks unavailable — port 80 or 443 is in use, so breaks may take up to a minute to show in an already-open tab. Blocking is unaffected.';
    const p = await settingsTab({get_status: {ok: status({instant_breaks_degraded: true})}});
    assert.equal(await p.text('#instant-breaks-note'), note);
    assert.equal(await p.hidden('#instant-breaks-note'), false);
    assert.match(await p.text('#health-diag'), /^Enforcement — DoH block \(nft\): ok/);
    assert.equal(
        await p.text('#about-line'), 'Wrenmoore 0.6.1 · daemon 0.6.1 (/usr/local/bin/wrenmoored)');

    await p.set('get_status', {
        ok: status({
            instant_breaks_degraded: true,
            settings: {notifications: true, instant_breaks: false},
            health: health({daemon_version: ''})
        }),
    });
    await p.tab('settings');
    await p.until(
        () => document.getElementById('instant-breaks-note').hidden, undefined,
        {what: 'note hidden'});
    assert.equal(await p.text('#instant-breaks-note'), '');
    assert.equal(await p.text('#health-diag'), '');
    await p.close();
});

test('a stopped daemon: the lock line shows the message, the switches stay as drawn', async () => {
    const p = await settingsTab(
        {get_status: {ok: status({settings: {notifications: false, instant_breaks: true}})}});
    assert.equal(await p.page.isChecked('#notifications-toggle'), false);
    await p.set('get_status', {err: NOT_RUNNING});
    await p.tab('settings');
    await p.untilText('#lock-state', NOT_RUNNING);
    assert.deepEqual(await p.classes('#lock-state'), ['lock-state', 'locked']);
    assert.equal(await p.page.isChecked('#notifications-toggle'), false);
    assert.equal(await p.text('#health-diag'), '');
    await p.close();
});
