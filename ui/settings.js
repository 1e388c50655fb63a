// The Settings view: the daemon's two switches (notifications, instant breaks) behind the unlock
// gate, the note when instant breaks are degraded, and the enforcement line; showing the tab also
// redraws the release-check row, the password form and the service section.

import {invokeCommand} from './bridge.js';
import {$, clearMsg, errorText, setMsg} from './dom.js';
import {healthDiagnosticsLine, healthOf, instantBreaksDegradedText} from './health.js';
import {refreshUpdateInfo} from './update.js';
import {adviceForInstall, updateServiceSection} from './service.js';
import {ensureUnlocked, renderLockState} from './unlock.js';

export async function refreshSettings() {
    clearMsg($('password-msg'));
    $('password-form').reset();
    clearMsg($('prefs-msg'));
    refreshUpdateInfo();
    updateServiceSection();
    clearMsg($('service-msg'));
    let s;
    try {
        s = await invokeCommand('get_status');
    } catch (err) {
        const line = $('lock-state');
        line.textContent = adviceForInstall(errorText(err));
        line.className = 'lock-state locked';
        $('health-diag').textContent = '';
        return;
    }
    const settings = s.settings || {};
    $('notifications-toggle').checked = settings.notifications === true;
    $('instant-breaks-toggle').checked = settings.instant_breaks === true;
    const note = $('instant-breaks-note');
    if (settings.instant_breaks === true && s.instant_breaks_degraded === true) {
        note.textContent = instantBreaksDegradedText;
        note.hidden = false;
    } else {
        note.textContent = '';
        note.hidden = true;
    }
    $('health-diag').textContent = healthOf(s).daemon_version ? healthDiagnosticsLine(s) : '';
    renderLockState(s);
}

export async function applySettingToggle(toggle, confirmation) {
    const msg = $('prefs-msg');
    clearMsg(msg);
    const wanted = toggle.checked;
    if (!(await ensureUnlocked())) {
        toggle.checked = !wanted;
        return;
    }
    try {
        await invokeCommand('set_settings', {
            settings: {
                notifications: $('notifications-toggle').checked,
                instant_breaks: $('instant-breaks-toggle').checked,
            },
        });
    } catch (err) {
        toggle.checked = !wanted;
        setMsg(msg, errorText(err), 'error');
        return;
    }
    refreshSettings();
    setMsg(msg, confirmation);
}

export function wireSettings() {
    const notifications = $('notifications-toggle');
    const instant = $('instant-breaks-toggle');
    notifications.addEventListener(
        'change',
        () => applySettingToggle(
            notifications, notifications.checked ? 'notifications on' : 'notifications off'),
    );
    instant.addEventListener(
        'change',
        () => applySettingToggle(
            instant, instant.checked ? 'instant breaks on' : 'instant breaks off'),
    );
}
