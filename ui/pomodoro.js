// The Pomodoro view: the form that starts a session on a saved block, and the running session's
// face with its phase countdown, cycle dots and End session button. Owns which of the two the tab
// shows, and holds back redraws while a stop is under way.

import {invokeCommand} from './bridge.js';
import {tickCountdowns} from './clock.js';
import {$, clearMsg, el, errorText, field, setMsg, tabShown} from './dom.js';
import {formatDuration} from './format.js';
import {onStatus} from './feed.js';
import {hooks} from './hooks.js';

let pomodoroMode = null;
let pomodoroStopping = false;

function pomodoroTabShown() { return tabShown('pomodoro'); }

export async function refreshPomodoro() {
    let s;
    try {
        s = await invokeCommand('get_status');
    } catch (err) {
        pomodoroMode = null;
        $('pomodoro-content').replaceChildren(el('p', 'msg error', errorText(err)));
        return;
    }
    if (s.pomodoro != null) {
        pomodoroMode = 'running';
        renderPomodoroSession(s);
    } else {
        pomodoroMode = 'setup';
        await renderPomodoroForm();
    }
}

function syncPomodoroView(status) {
    if (status.pomodoro != null) {
        pomodoroMode = 'running';
        renderPomodoroSession(status);
    } else if (pomodoroMode !== 'setup') {
        pomodoroMode = 'setup';
        renderPomodoroForm();
    }
}

function numberInput(name, min, max, value) {
    const input = el('input');
    input.type = 'number';
    input.name = name;
    input.min = String(min);
    input.max = String(max);
    input.step = '1';
    input.value = String(value);
    return input;
}

function labelled(text, control) {
    const label = el('label');
    label.append(el('span', null, text), control);
    return label;
}

export async function renderPomodoroForm() {
    const content = $('pomodoro-content');
    const hint = el(
        'p',
        'hint',
        'A pomodoro session drives one saved block through alternating focus and break intervals: it enforces during focus, lifts for the short break, then cycles. A focus interval can\'t be interrupted; you can end the session during a break.',
    );
    const form = el('form');
    form.id = 'pomodoro-form';
    const select = el('select');
    select.name = 'block_id';
    select.required = true;
    form.append(labelled('Block', select));
    const inputs = el('div', 'pomo-inputs');
    const fields = [
        labelled('Focus (minutes)', numberInput('focus_min', 1, 180, 25)),
        labelled('Break (minutes)', numberInput('break_min', 1, 60, 5)),
        labelled('Cycles', numberInput('cycles', 1, 12, 4)),
    ];
    inputs.append(...fields);
    const start = el('button', null, 'Start session');
    start.type = 'submit';
    const msg = el('p', 'msg');
    msg.id = 'pomodoro-msg';
    form.append(inputs, el('p', 'pomo-total'), start, msg);
    content.replaceChildren(hint, form);

    for (const name of ['focus_min', 'break_min', 'cycles']) {
        field(form, name).addEventListener('input', () => updatePomodoroTotal(form));
    }
    updatePomodoroTotal(form);
    form.addEventListener('submit', submitPomodoro);

    let blocks;
    try {
        blocks = await invokeCommand('list_blocks');
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        start.disabled = true;
        return;
    }
    if (blocks.length === 0) {
        const option = el('option', null, '(create a block first)');
        option.value = '';
        option.disabled = true;
        select.append(option);
        select.disabled = true;
        start.disabled = true;
        setMsg(msg, 'No saved blocks yet. Create one in "New block" first.');
        return;
    }
    for (const block of blocks) {
        const option = el('option', null, block.name);
        option.value = String(block.id);
        select.append(option);
    }
}

function pomodoroMinutes(input) {
    const n = input && input.value !== '' ? Number(input.value) : 0;
    return Math.max(1, Math.floor(Number.isFinite(n) ? n : 0));
}

export function updatePomodoroTotal(form = $('pomodoro-form')) {
    if (!form) return;
    const f = pomodoroMinutes(field(form, 'focus_min'));
    const b = pomodoroMinutes(field(form, 'break_min'));
    const c = pomodoroMinutes(field(form, 'cycles'));
    const total = (f * c + b * Math.max(0, c - 1)) * 60;
    form.querySelector('.pomo-total').textContent =
        `Total: ~${formatDuration(total)} across ${c} focus interval` + (c === 1 ? '' : 's');
}

export async function submitPomodoro(event) {
    event.preventDefault();
    const form = event.currentTarget;
    const msg = form.querySelector('#pomodoro-msg');
    const start = form.querySelector('button[type=submit]');
    clearMsg(msg);
    const select = field(form, 'block_id');
    const id = select.value === '' ? NaN : Number(select.value);
    if (!Number.isFinite(id) || select.disabled) return;
    const focus = pomodoroMinutes(field(form, 'focus_min'));
    const brk = pomodoroMinutes(field(form, 'break_min'));
    const cycles = pomodoroMinutes(field(form, 'cycles'));
    start.disabled = true;
    try {
        await invokeCommand(
            'start_pomodoro', {blockId: id, focusSecs: focus * 60, breakSecs: brk * 60, cycles});
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        start.disabled = false;
        return;
    }
    await refreshPomodoro();
    hooks.refreshStatus();
}

export function renderPomodoroSession(status) {
    if (pomodoroStopping) return;
    const p = status.pomodoro;
    const entry = (status.active || []).find((a) => a.block.id === p.block_id);
    const name = entry ? entry.block.name : `#${p.block_id}`;
    const focus = p.phase === 'focus';

    const banner = el('div', `pomo-banner ${focus ? 'pomo-focus' : 'pomo-break'}`);
    const phase = el('div', 'pomo-phase');
    const countdown = el('span', 'pomo-countdown', '--:--');
    countdown.dataset.endsAt = String(p.phase_ends_unix);
    phase.append(focus ? 'Focus' : 'Break', ' — ', countdown);
    const cycle = el(
        'div',
        'pomo-cycle',
        focus ? `Focus interval ${p.cycle_index + 1} of ${p.cycles_total}` :
                `On a break — next up: focus interval ${p.cycle_index + 2} of ${p.cycles_total}`,
    );
    const dots = el('div', 'pomo-dots');
    const filled = Math.min(p.cycles_total, p.cycle_index + 1);
    for (let i = 0; i < p.cycles_total; i++)
        dots.append(el('span', i < filled ? 'pomo-dot filled' : 'pomo-dot'));
    const blockLine = el('div', 'pomo-block');
    blockLine.append('Blocking: ', el('span', 'pomo-block-name', name));
    banner.append(phase, cycle, dots, blockLine);

    const rule =
        el('p', 'pomo-rule',
           'A focus interval can\'t be interrupted. You can end the session during a break.');
    const end = el('button', 'pomo-end-btn', 'End session');
    end.type = 'button';
    end.disabled = focus;
    end.title = focus ? 'Available during breaks' : 'End the session now';
    const msg = el('p', 'msg');
    end.addEventListener('click', () => endPomodoroSession(end, msg));

    $('pomodoro-content').replaceChildren(banner, rule, end, msg);
    tickCountdowns();
}

export async function endPomodoroSession(end, msg) {
    clearMsg(msg);
    end.disabled = true;
    pomodoroStopping = true;
    let stopped = false;
    try {
        await invokeCommand('stop_pomodoro');
        stopped = true;
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        end.disabled = false;
    } finally {
        pomodoroStopping = false;
    }
    if (stopped) {
        await refreshPomodoro();
        hooks.refreshStatus();
    }
}

// An open Pomodoro tab follows the status polls.
export function wirePomodoro() {
    onStatus((status) => {
        if (pomodoroTabShown()) syncPomodoroView(status);
    });
}
