// The Block list: a card per saved block with its summary, start and delete buttons, its edit
// form and its schedules (a small week grid and a row per schedule). Owns the sequence number
// that lets only the newest of overlapping rebuilds draw.

import {invokeCommand} from './bridge.js';
import {$, clearMsg, clearMsgStyle, el, errorText, field, pad2, setMsg} from './dom.js';
import {blockFields, blockFromForm, fillAllowanceFields, toggleAllowanceFields} from './editor.js';
import {formatClockTime, formatMinuteOfDay, formatWindow, wholeMinutes} from './format.js';
import {hooks} from './hooks.js';
import {openScheduleDialog, weekdayLabels} from './schedule.js';
import {ensureUnlocked} from './unlock.js';
import {buildWeekGrid} from './week.js';

let blockListSeq = 0;

const lockSuffixes = {
    normal: '',
    password_breaks: ' · password-locked breaks',
    challenge_breaks: ' · challenge-locked breaks',
};

export function effectiveAllowance(block) {
    if (block.allowance != null) return block.allowance;
    if (block.allowance_secs_per_day > 0)
        return {kind: 'per_day', secs: block.allowance_secs_per_day};
    return {kind: 'none'};
}

export function allowanceSummary(policy) {
    switch (policy && policy.kind) {
        case 'per_day':
            return ` · break allowance ${wholeMinutes(policy.secs)} min/day`;
        case 'rolling_window': {
            const window = formatWindow(policy.window_secs);
            return ` · break allowance ${wholeMinutes(policy.secs)} min per rolling ${window}`;
        }
        case 'per_break':
            return ` · breaks of ${wholeMinutes(policy.secs)} min, uncapped`;
        default:
            return '';
    }
}

export function rollingAvailability(entry) {
    if (!entry || !entry.policy || entry.policy.kind !== 'rolling_window') return '';
    if (!(entry.remaining_secs < entry.budget_secs)) return '';
    const avail = Math.floor(entry.remaining_secs / 60);
    const back = Math.max(1, Math.round((entry.next_free_secs || 0) / 60));
    const hasNext = entry.next_free_unix != null;
    const at = hasNext ? ` at ${formatClockTime(entry.next_free_unix)}` : '';
    if (avail <= 0)
        return hasNext ? ` · none available — ${back} min returns${at}` :
                         ' · none available right now';
    return ` · ${avail} min available now` + (hasNext ? ` · +${back} min${at}` : '');
}

export function scheduleCountText(schedules) {
    const n = schedules.length;
    const disabled = schedules.filter((s) => !s.enabled).length;
    return `${n} ${n === 1 ? 'schedule' : 'schedules'}` +
        (disabled > 0 ? ` (${disabled} disabled)` : '');
}

function matcherText(m) {
    if (m.kind === 'exe_path') return m.path;
    if (m.kind === 'basename') return m.name;
    if (m.kind === 'cmdline') return `cmdline:${m.contains}`;
    return '';
}

function blockSummary(block, entry) {
    const domains = block.domains || [];
    const apps = block.apps || [];
    const items = [...domains, ...apps.map(matcherText)];
    return (
        `${domains.length} domain(s), ${apps.length} app(s)` +
        allowanceSummary(effectiveAllowance(block)) + rollingAvailability(entry) +
        (lockSuffixes[block.lock] || '') + ` — ${items.length > 0 ? items.join(', ') : '(empty)'}`);
}

function button(text, className) {
    const b = el('button', className, text);
    b.type = 'button';
    return b;
}

export function renderBlockCard(block, active, schedules, entry) {
    const card = el('li', 'block-card');
    card.append(el('h3', null, block.name));
    card.append(el('p', 'meta', blockSummary(block, entry)));

    const msg = $('list-msg');
    const row = el('div', 'row');
    const duration = el('input', 'duration');
    duration.type = 'number';
    duration.min = '1';
    duration.value = '30';
    const start = button('Start', 'start');
    const del = button('Delete', 'danger');
    const count =
        el('span', 'sched-count', schedules.length > 0 ? `· ${scheduleCountText(schedules)}` : '');
    row.append(duration, el('span', null, 'min'), start, del, count);
    card.append(row);

    start.addEventListener('click', async () => {
        let minutes = parseInt(duration.value, 10);
        if (!Number.isFinite(minutes) || minutes === 0) minutes = 30;
        minutes = Math.max(1, minutes);
        clearMsgStyle(msg);
        start.disabled = true;
        try {
            await invokeCommand('start_block', {id: block.id, durationSecs: minutes * 60});
            setMsg(msg, `started for ${minutes} minute(s)`);
            hooks.refreshStatus();
        } catch (err) {
            setMsg(msg, errorText(err), 'error');
        } finally {
            start.disabled = false;
        }
    });
    del.addEventListener('click', async () => {
        clearMsgStyle(msg);
        if (!(await ensureUnlocked())) return;
        try {
            await invokeCommand('delete_block', {id: block.id});
            refreshBlockList();
        } catch (err) {
            setMsg(msg, errorText(err), 'error');
        }
    });

    card.append(buildEditDisclosure(block, active));
    card.append(buildSchedulesDisclosure(block, schedules));
    return card;
}

function buildEditDisclosure(block, active) {
    const details = el('details');
    details.append(el('summary', null, 'Edit'));
    const form = el('form', 'edit-block-form');
    const note = el(
        'p',
        'edit-active-note msg warn',
        'This block is running. Editing is disabled until it ends — the daemon refuses changes to an active block so a running block\'s allowance and lock cannot be softened mid-flight.',
    );
    note.hidden = true;
    form.append(note, blockFields());
    const save = el('button', null, 'Save changes');
    save.type = 'submit';
    const editMsg = el('p', 'msg edit-msg');
    form.append(save, editMsg);

    field(form, 'name').value = block.name;
    field(form, 'domains').value = (block.domains || []).join('\n');
    field(form, 'apps').value = (block.apps || []).map(matcherText).join('\n');
    field(form, 'lock').value = block.lock;
    fillAllowanceFields(form, effectiveAllowance(block));
    field(form, 'allowance_kind').addEventListener('change', () => toggleAllowanceFields(form));

    if (active) {
        note.hidden = false;
        form.dataset.frozen = 'true';
        for (const control of form.querySelectorAll('input, textarea, select, button'))
            control.disabled = true;
    }

    form.addEventListener('submit', async (event) => {
        event.preventDefault();
        clearMsg(editMsg);
        const edited = blockFromForm(form, block.id);
        if (!edited.name) {
            setMsg(editMsg, 'name is required', 'error');
            return;
        }
        save.disabled = true;
        try {
            if (!(await ensureUnlocked())) return;
            await invokeCommand('update_block', {block: edited});
            refreshBlockList();
        } catch (err) {
            setMsg(editMsg, errorText(err), 'error');
        } finally {
            save.disabled = false;
        }
    });
    details.append(form);
    return details;
}

function buildSchedulesDisclosure(block, schedules) {
    const details = el('details');
    details.append(el('summary', 'sched-summary', `Schedules (${schedules.length})`));
    const list = el('ul', 'sched-list');
    if (schedules.length === 0) {
        list.append(el('li', 'empty', 'No schedules for this block yet.'));
    } else {
        const grid = buildWeekGrid(schedules, {
            hourPx: 12,
            lineHeightPx: 12,
            fitHours: true,
            showNow: true,
            blockName: () => block.name,
            windowLabel: (_schedule, _name, range) => range,
        });
        grid.classList.add('week-mini');
        details.append(grid);
        for (const s of schedules)
            list.append(renderScheduleRow(s));
    }
    details.append(list);
    const add = button('+ Add schedule', 'ghost');
    add.addEventListener(
        'click', () => openScheduleDialog({mode: 'add', blockId: block.id}, block.name));
    details.append(add);
    return details;
}

function scheduleDaysText(days) {
    const labels = [];
    for (let d = 0; d < 7; d++)
        if (days & (1 << d)) labels.push(weekdayLabels[d]);
    return labels.length > 0 ? labels.join(', ') : 'no days';
}

export function renderScheduleRow(s) {
    const item = el('li', s.enabled ? 'block-card' : 'block-card disabled');
    item.append(el('h4', null, s.enabled ? s.name : `${s.name}  (disabled)`));
    const end = s.start_minute + s.duration_minutes;
    const range =
        `${formatMinuteOfDay(s.start_minute)}–${pad2(Math.floor(end / 60) % 24)}:${pad2(end % 60)}`;
    item.append(el('p', 'meta', `${scheduleDaysText(s.days)} · ${range}`));

    const msg = $('list-msg');
    const row = el('div', 'row');
    const edit = button('Edit', 'ghost');
    const toggle = button(s.enabled ? 'Disable' : 'Enable', 'ghost');
    const del = button('Delete', 'ghost danger');
    row.append(edit, toggle, del);
    item.append(row);

    edit.addEventListener('click', () => openScheduleDialog({mode: 'edit', sched: s}));
    toggle.addEventListener('click', async () => {
        clearMsgStyle(msg);
        if (!(await ensureUnlocked())) return;
        try {
            await invokeCommand('update_schedule', {schedule: {...s, enabled: !s.enabled}});
            refreshBlockList();
        } catch (err) {
            setMsg(msg, errorText(err), 'error');
        }
    });
    del.addEventListener('click', async () => {
        clearMsgStyle(msg);
        if (!(await ensureUnlocked())) return;
        try {
            await invokeCommand('delete_schedule', {id: s.id});
            refreshBlockList();
        } catch (err) {
            setMsg(msg, errorText(err), 'error');
        }
    });
    return item;
}

export async function refreshBlockList() {
    const seq = ++blockListSeq;
    const list = $('block-list');
    const msg = $('list-msg');
    clearMsg(msg);
    list.replaceChildren();
    const [blocks, status, schedules] = await Promise.allSettled([
        invokeCommand('list_blocks'),
        invokeCommand('get_status'),
        invokeCommand('list_schedules'),
    ]);
    if (seq !== blockListSeq) return;
    list.replaceChildren();
    for (const reply of [blocks, schedules]) {
        if (reply.status === 'rejected') {
            setMsg(msg, errorText(reply.reason), 'error');
            return;
        }
    }
    let activeIds = new Set();
    let entries = new Map();
    if (status.status === 'rejected') {
        setMsg(
            msg,
            `Live status could not be read (${errorText(status.reason)}) — ` +
                'which blocks are active and their remaining allowance are unknown; ' +
                'cards show saved configuration only.',
            'warn',
        );
    } else {
        activeIds = new Set((status.value.active || []).map((a) => a.block.id));
        entries = new Map((status.value.allowance || []).map((a) => [a.block_id, a]));
    }
    if (blocks.value.length === 0) {
        list.append(el('li', 'empty', 'No saved blocks yet. Create one in "New block".'));
        return;
    }
    for (const block of blocks.value) {
        const own = schedules.value.filter((s) => s.block_id === block.id);
        list.append(renderBlockCard(block, activeIds.has(block.id), own, entries.get(block.id)));
    }
}
