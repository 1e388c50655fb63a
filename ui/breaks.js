// Breaks and the challenge dialog: the break row of an active block's card, taking a break
// (through the unlock gate for a password-locked block), and the challenge a challenge-locked
// block asks to be typed out. Owns the pending break and whether a break request is under way,
// which holds back the status view's redraws.

import {invokeCommand} from './bridge.js';
import {$, charCount, clearMsg, el, errorText, setMsg} from './dom.js';
import {allowanceBudgetText, availabilityText} from './format.js';
import {hooks} from './hooks.js';
import {ensureUnlocked} from './unlock.js';

let breakSending = false;
let pendingBreak = null;
let challengeLength = 0;
let challengeRequestSeq = 0;

// A break request is under way: the status view holds back its redraws.
export function breakInFlight() { return breakSending; }

export function buildBreakRow(active, allowance) {
    const policy = allowance.policy || {kind: 'none'};
    const lock = active.lock || active.block.lock || 'normal';
    const left = Math.floor(allowance.remaining_secs / 60);
    const row = el('div', 'break-row');
    row.append(el('span', 'break-budget', allowanceBudgetText(policy)));

    let minutes = null;
    if (policy.kind !== 'rolling_window') {
        minutes = el('input', 'break-min');
        minutes.type = 'number';
        minutes.min = '1';
        minutes.max = String(Math.max(1, left));
        minutes.value = String(Math.min(5, Math.max(1, left)));
        row.append(minutes, el('span', null, 'min'));
    }
    if (lock !== 'normal') {
        row.append(
            el('span', 'break-lock',
               lock === 'password_breaks' ? 'password required' : 'challenge required'));
    }
    let caption = 'Take a break';
    if (lock === 'challenge_breaks')
        caption = 'Take a break…';
    else if (policy.kind === 'rolling_window')
        caption = `Take your ${Math.max(1, left)} min break`;
    const button = el('button', 'break-btn', caption);
    button.type = 'button';
    row.append(button);

    const availability = availabilityText(allowance);
    const leftText = el('span', 'break-left', availability.text);
    row.append(leftText);
    if (availability.exhausted) {
        button.disabled = true;
        if (minutes) minutes.disabled = true;
    }
    row.append(
        el('span', 'break-hint',
           'A break can take up to a minute to take effect in a tab that\'s already open — reload the page if it doesn\'t.'),
    );

    button.addEventListener(
        'click', () => onTakeBreak({active, allowance, lock, button, minutes, leftText}));
    return row;
}

function requestedBreakSecs(policy, allowance, minutesField) {
    if (policy.kind === 'rolling_window') return allowance.remaining_secs;
    let n = parseInt(minutesField ? minutesField.value : '', 10);
    if (!Number.isFinite(n) || n === 0) n = 1;
    return Math.max(1, n) * 60;
}

export async function onTakeBreak({active, allowance, lock, button, minutes, leftText}) {
    const blockId = active.block.id;
    const secs = requestedBreakSecs(allowance.policy || {kind: 'none'}, allowance, minutes);
    if (lock === 'challenge_breaks') {
        openChallengeDialog(blockId, secs);
        return;
    }
    button.disabled = true;
    breakSending = true;
    let granted = false;
    try {
        if (lock === 'password_breaks' && !(await ensureUnlocked())) {
            button.disabled = false;
            return;
        }
        try {
            await invokeCommand('take_break', {blockId, secs});
            granted = true;
        } catch (err) {
            leftText.textContent = errorText(err);
            button.disabled = false;
        }
    } finally {
        breakSending = false;
    }
    if (granted) hooks.refreshStatus();
}

export function openChallengeDialog(blockId, secs) {
    pendingBreak = {blockId, secs};
    clearMsg($('challenge-msg'));
    const dialog = $('challenge-dialog');
    if (!dialog.open) dialog.showModal();
    requestChallenge();
}

export async function requestChallenge() {
    if (!pendingBreak) return;
    const seq = ++challengeRequestSeq;
    const submit = $('challenge-submit');
    const input = $('challenge-input');
    const text = $('challenge-text');
    const msg = $('challenge-msg');
    submit.disabled = true;
    challengeLength = 0;
    input.value = '';
    text.textContent = '';
    setMsg(msg, 'requesting a challenge…');
    let challenge;
    try {
        challenge = await invokeCommand('get_break_challenge', {blockId: pendingBreak.blockId});
    } catch (err) {
        if (seq === challengeRequestSeq) setMsg(msg, errorText(err), 'error');
        return;
    }
    // A later request, or closing the dialog, makes this answer stale.
    if (seq !== challengeRequestSeq || !pendingBreak) return;
    const shown = String(challenge);
    text.textContent = shown;
    challengeLength = charCount(shown);
    clearMsg(msg);
    input.focus();
}

export function closeChallengeDialog() {
    const dialog = $('challenge-dialog');
    challengeRequestSeq++;
    if (dialog.open) dialog.close();
    pendingBreak = null;
    challengeLength = 0;
    $('challenge-input').value = '';
    $('challenge-text').textContent = '';
}

function onChallengeInput() {
    const typed = charCount($('challenge-input').value.trim());
    $('challenge-submit').disabled = !(challengeLength !== 0 && typed === challengeLength);
}

export async function submitChallenge(event) {
    event.preventDefault();
    if (!pendingBreak) return;
    const submit = $('challenge-submit');
    if (submit.disabled) return;
    const msg = $('challenge-msg');
    const {blockId, secs} = pendingBreak;
    clearMsg(msg);
    submit.disabled = true;
    breakSending = true;
    let granted = false;
    try {
        await invokeCommand('take_break', {blockId, secs, challenge: $('challenge-input').value});
        granted = true;
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        submit.disabled = false;
    } finally {
        breakSending = false;
    }
    if (granted) {
        closeChallengeDialog();
        hooks.refreshStatus();
    }
}

export function wireChallengeDialog() {
    const dialog = $('challenge-dialog');
    const input = $('challenge-input');
    $('challenge-form').addEventListener('submit', submitChallenge);
    input.addEventListener('input', onChallengeInput);
    input.addEventListener('paste', (e) => e.preventDefault());
    input.addEventListener('drop', (e) => e.preventDefault());
    $('challenge-new').addEventListener('click', () => requestChallenge());
    $('challenge-cancel').addEventListener('click', () => closeChallengeDialog());
    dialog.addEventListener('cancel', (e) => {
        e.preventDefault();
        closeChallengeDialog();
    });
    // The browser may close a dialog on Escape without a cancelable event; forget the break then
    // too.
    dialog.addEventListener('close', () => {
        if (pendingBreak) closeChallengeDialog();
    });
    const text = $('challenge-text');
    text.addEventListener('copy', (e) => e.preventDefault());
    text.addEventListener('selectstart', (e) => e.preventDefault());
}
