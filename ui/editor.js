// The block editor: the New block form and the block-form operations that the Block list's edit
// forms use too (reading a block and its break allowance from a form, filling and showing the
// allowance fields), and the warning that a password-locked block has no password to unlock it.

import {invokeCommand} from './bridge.js';
import {$, clearMsg, errorText, field, setMsg} from './dom.js';
import {ensureUnlocked} from './unlock.js';

export function parseAppLines(text) {
    const matchers = [];
    for (const raw of text.split('\n')) {
        const line = raw.trim();
        if (!line) continue;
        if (line.startsWith('cmdline:'))
            matchers.push({kind: 'cmdline', contains: line.slice('cmdline:'.length)});
        else if (line.startsWith('/'))
            matchers.push({kind: 'exe_path', path: line});
        else
            matchers.push({kind: 'basename', name: line});
    }
    return matchers;
}

function parseDomains(text) { return text.split(/[\s,]+/).filter((piece) => piece.length > 0); }

function minutesField(input) {
    if (!input || input.value === '') return 0;
    const n = Math.floor(Number(input.value));
    return Number.isFinite(n) ? Math.max(0, n) : 0;
}

export function readAllowancePolicy(form) {
    const secs = minutesField(field(form, 'allowance_minutes')) * 60;
    switch (field(form, 'allowance_kind').value) {
        case 'per_day':
            return {kind: 'per_day', secs};
        case 'rolling_window':
            return {
                kind: 'rolling_window',
                secs,
                window_secs: minutesField(field(form, 'window_minutes')) * 60
            };
        case 'per_break':
            return {kind: 'per_break', secs};
        default:
            return {kind: 'none'};
    }
}

export function toggleAllowanceFields(form) {
    const kind = field(form, 'allowance_kind').value;
    showAllowanceField(form, form.querySelector('.allow-secs'), kind !== 'none');
    showAllowanceField(form, form.querySelector('.allow-window'), kind === 'rolling_window');
}

// A hidden minutes field is disabled too, so that the browser does not hold up the form over a
// value the user cannot see; a frozen form (an active block's) keeps every control disabled.
function showAllowanceField(form, label, shown) {
    if (!label) return;
    label.hidden = !shown;
    for (const input of label.querySelectorAll('input'))
        input.disabled = !shown || form.dataset.frozen === 'true';
}

const roundedMinutes = (secs) => Math.max(1, Math.round(secs / 60));

export function fillAllowanceFields(form, policy) {
    field(form, 'allowance_kind').value = policy.kind;
    if (policy.kind !== 'none') {
        field(form, 'allowance_minutes').value = String(roundedMinutes(policy.secs));
        if (policy.kind === 'rolling_window')
            field(form, 'window_minutes').value = String(roundedMinutes(policy.window_secs));
    }
    toggleAllowanceFields(form);
}

export function blockFromForm(form, id) {
    const allowance = readAllowancePolicy(form);
    return {
        id,
        name: field(form, 'name').value.trim(),
        domains: parseDomains(field(form, 'domains').value),
        apps: parseAppLines(field(form, 'apps').value),
        allowance_secs_per_day: allowance.kind === 'none' ? 0 : allowance.secs,
        allowance,
        lock: field(form, 'lock').value || 'normal',
    };
}

export function blockFields() { return $('block-fields').content.cloneNode(true); }

export async function refreshLockWarning() {
    const form = $('new-block-form');
    const warn = $('lock-warn');
    if (field(form, 'lock').value !== 'password_breaks') {
        warn.hidden = true;
        return;
    }
    let shown = false;
    try {
        shown = !(await invokeCommand('get_status')).password_set;
    } catch {
        shown = false;
    }
    // The choice may have moved on while the status was read.
    if (field(form, 'lock').value !== 'password_breaks') shown = false;
    setMsg(
        warn,
        'No settings password is set — set one in Settings first, or this lock has no key and every break on this block will simply be refused.',
        'warn',
    );
    warn.hidden = !shown;
}

export async function submitNewBlock(event) {
    event.preventDefault();
    const form = $('new-block-form');
    const msg = $('new-block-msg');
    const save = form.querySelector('button[type=submit]');
    clearMsg(msg);
    const block = blockFromForm(form, 0);
    if (!block.name) {
        setMsg(msg, 'name is required', 'error');
        return;
    }
    save.disabled = true;
    try {
        if (!(await ensureUnlocked())) return;
        const id = await invokeCommand('add_block', {block});
        setMsg(msg, `saved (id ${id})`);
        form.reset();
        toggleAllowanceFields(form);
        refreshLockWarning();
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
    } finally {
        save.disabled = false;
    }
}

export function wireNewBlockForm() {
    const form = $('new-block-form');
    form.insertBefore(blockFields(), $('lock-warn'));
    field(form, 'lock').addEventListener('change', () => refreshLockWarning());
    field(form, 'allowance_kind').addEventListener('change', () => toggleAllowanceFields(form));
    toggleAllowanceFields(form);
    form.addEventListener('submit', submitNewBlock);
}
