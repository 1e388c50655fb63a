// The schedule dialog: adding a schedule to a block and editing one, from the Block list and the
// Week view, and the weekday labels both of them print. Owns what the open dialog is for; after a
// save it asks both views to redraw.

import {invokeCommand} from './bridge.js';
import {$, clearMsg, errorText, field, setMsg} from './dom.js';
import {formatMinuteOfDay} from './format.js';
import {hooks} from './hooks.js';
import {ensureUnlocked} from './unlock.js';

let scheduleIntent = null;

export const weekdayLabels = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

export function openScheduleDialog(intent, blockName) {
    const form = $('schedule-form');
    const title = $('schedule-dialog-title');
    const blockLine = $('schedule-dialog-block');
    scheduleIntent = intent;
    form.reset();
    clearMsg($('schedule-msg'));
    const name = field(form, 'name');
    if (intent.mode === 'edit') {
        const s = intent.sched;
        title.textContent = 'Edit schedule';
        blockLine.textContent = '';
        blockLine.hidden = true;
        name.value = s.name;
        for (const box of form.querySelectorAll('input[name=day]'))
            box.checked = ((s.days >> Number(box.value)) & 1) === 1;
        field(form, 'start_time').value = formatMinuteOfDay(s.start_minute);
        field(form, 'duration_hours').value =
            String(Math.round((s.duration_minutes / 60) * 100) / 100);
        field(form, 'enabled').checked = !!s.enabled;
    } else {
        title.textContent = 'New schedule';
        if (blockName) {
            blockLine.textContent = `Block: ${blockName}`;
            blockLine.hidden = false;
            name.value = blockName;
        } else {
            blockLine.textContent = '';
            blockLine.hidden = true;
        }
    }
    const dialog = $('schedule-dialog');
    if (!dialog.open) dialog.showModal();
    name.focus();
    name.select();
}

export function closeScheduleDialog() {
    scheduleIntent = null;
    const dialog = $('schedule-dialog');
    if (dialog.open) dialog.close();
}

function readInt(text) {
    const n = parseInt(text, 10);
    return Number.isFinite(n) ? n : 0;
}

function scheduleFromForm(form, intent) {
    const [hours, minutes] = (field(form, 'start_time').value || '00:00').split(':');
    const durationText = field(form, 'duration_hours').value;
    const durationHours = durationText === '' ? 0 : Number(durationText) || 0;
    let days = 0;
    for (const box of form.querySelectorAll('input[name=day]'))
        if (box.checked) days += 2 ** Number(box.value);
    const editing = intent.mode === 'edit';
    return {
        id: editing ? intent.sched.id : 0,
        name: field(form, 'name').value.trim(),
        block_id: editing ? intent.sched.block_id : intent.blockId,
        days,
        start_minute: readInt(hours) * 60 + readInt(minutes),
        duration_minutes: Math.round(durationHours * 60),
        enabled: field(form, 'enabled').checked,
    };
}

export async function submitSchedule(event) {
    event.preventDefault();
    const intent = scheduleIntent;
    if (!intent) return;
    const form = $('schedule-form');
    const msg = $('schedule-msg');
    const save = form.querySelector('button[type=submit]');
    clearMsg(msg);
    const schedule = scheduleFromForm(form, intent);
    save.disabled = true;
    try {
        if (!(await ensureUnlocked())) return;
        await invokeCommand(
            intent.mode === 'edit' ? 'update_schedule' : 'add_schedule', {schedule});
        closeScheduleDialog();
        refreshScheduleViews();
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
    } finally {
        save.disabled = false;
    }
}

export function refreshScheduleViews() {
    hooks.refreshBlockList();
    hooks.refreshWeekView();
}

export function wireScheduleDialog() {
    const dialog = $('schedule-dialog');
    $('schedule-form').addEventListener('submit', submitSchedule);
    $('schedule-cancel').addEventListener('click', () => closeScheduleDialog());
    dialog.addEventListener('cancel', (e) => {
        e.preventDefault();
        closeScheduleDialog();
    });
    dialog.addEventListener('close', () => {
        scheduleIntent = null;
    });
}
