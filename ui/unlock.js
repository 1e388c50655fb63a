// The unlock gate and the settings password: ensureUnlocked asks get_status afresh before every
// change of configuration and, when settings are locked, opens the unlock dialog and settles with
// its outcome; the Settings tab's lock line and the form that sets, changes or removes the
// password. Owns the pending unlock, which every gate call waits on while the dialog is open.

import {invokeCommand} from './bridge.js';
import {$, clearMsg, clearMsgStyle, errorText, field, setMsg} from './dom.js';
import {hooks} from './hooks.js';

let pendingUnlock = null;

export async function ensureUnlocked() {
    let s;
    try {
        s = await invokeCommand('get_status');
    } catch {
        return true;
    }
    if (!s.password_set || s.unlocked) return true;
    return openUnlockDialog();
}

export function openUnlockDialog() {
    if (pendingUnlock) return pendingUnlock.promise;
    let settle;
    const promise = new Promise((resolve) => {
        settle = resolve;
    });
    pendingUnlock = {promise, settle};
    const form = $('unlock-form');
    field(form, 'password').value = '';
    clearMsg($('unlock-msg'));
    $('unlock-dialog').showModal();
    field(form, 'password').focus();
    return promise;
}

export function settleUnlock(outcome) {
    const dialog = $('unlock-dialog');
    if (dialog.open) dialog.close();
    if (!pendingUnlock) return;
    const {settle} = pendingUnlock;
    pendingUnlock = null;
    settle(outcome);
}

export async function submitUnlock(event) {
    event.preventDefault();
    const pending = pendingUnlock;
    const password = field($('unlock-form'), 'password').value;
    const msg = $('unlock-msg');
    clearMsgStyle(msg);
    try {
        await invokeCommand('unlock', {password});
    } catch (err) {
        if (pending === pendingUnlock) setMsg(msg, errorText(err), 'error');
        return;
    }
    // Only the dialog this answer was for may be settled by it.
    if (pending && pending === pendingUnlock) settleUnlock(true);
}

export function renderLockState(status) {
    const line = $('lock-state');
    if (status.password_set && status.unlocked) {
        line.textContent = 'Password is set. Settings are currently unlocked.';
        line.className = 'lock-state unlocked';
    } else if (status.password_set) {
        line.textContent = 'Password is set. Settings are locked.';
        line.className = 'lock-state locked';
    } else {
        line.textContent = 'No settings password is set. Configuration can be changed freely.';
        line.className = 'lock-state';
    }
    const set = !!status.password_set;
    $('old-pw-label').hidden = !set;
    $('password-clear').hidden = !set;
    $('password-submit').textContent = set ? 'Change password' : 'Set password';
}

export async function submitPassword(event) {
    event.preventDefault();
    const form = $('password-form');
    const msg = $('password-msg');
    clearMsg(msg);
    const old = field(form, 'old').value || '';
    const next = field(form, 'new').value || '';
    const confirm = field(form, 'confirm').value || '';
    if (next === '') {
        setMsg(msg, 'new password cannot be empty', 'error');
        return;
    }
    if (next !== confirm) {
        setMsg(msg, 'passwords do not match', 'error');
        return;
    }
    try {
        await invokeCommand('set_password', {old: old === '' ? null : old, new: next});
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        return;
    }
    hooks.refreshSettings();
    setMsg(msg, 'password updated');
}

export async function removePassword() {
    const form = $('password-form');
    const msg = $('password-msg');
    clearMsg(msg);
    const old = field(form, 'old').value || '';
    if (old === '') {
        setMsg(msg, 'enter your current password to remove it', 'error');
        return;
    }
    try {
        await invokeCommand('set_password', {old, new: null});
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        return;
    }
    hooks.refreshSettings();
    setMsg(msg, 'password removed');
}

export function wireUnlock() {
    const dialog = $('unlock-dialog');
    $('unlock-form').addEventListener('submit', submitUnlock);
    $('unlock-cancel').addEventListener('click', () => settleUnlock(false));
    dialog.addEventListener('cancel', (e) => {
        e.preventDefault();
        settleUnlock(false);
    });
    dialog.addEventListener('close', () => {
        if (pendingUnlock) settleUnlock(false);
    });
    $('password-form').addEventListener('submit', submitPassword);
    $('password-clear').addEventListener('click', removePassword);
}
