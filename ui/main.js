// The page's entry, which the page shell loads as a module: it wires every view's controls and
// the tabs, fills in the hooks through which views ask each other for redraws, reads the
// environment from the host and starts the status poll. Each view, and each service the views
// share, is a module of its own.

import {wireChallengeDialog} from './breaks.js';
import {invokeCommand, setAppEnv} from './bridge.js';
import {refreshLockWarning, wireNewBlockForm} from './editor.js';
import {wireUpdateBanner} from './health.js';
import {hooks} from './hooks.js';
import {refreshBlockList} from './list.js';
import {refreshPomodoro, wirePomodoro} from './pomodoro.js';
import {wireUpdateCheck} from './update.js';
import {wireScheduleDialog} from './schedule.js';
import {wireServiceDialogs} from './service.js';
import {refreshSettings, wireSettings} from './settings.js';
import {refreshStats, wireStats} from './stats.js';
import {pollStatus, refreshStatus, startStatusPolling} from './status.js';
import {wireUnlock} from './unlock.js';
import {refreshWeekView} from './week.js';

Object.assign(
    hooks, {refreshStatus, pollStatus, refreshSettings, refreshBlockList, refreshWeekView});

const tabRefreshers = {
    status: () => refreshStatus(),
    new: () => refreshLockWarning(),
    list: () => refreshBlockList(),
    week: () => refreshWeekView(),
    pomodoro: () => refreshPomodoro(),
    stats: () => refreshStats(),
    settings: () => refreshSettings(),
};

function activateTab(button) {
    const name = button.dataset.tab;
    for (const b of document.querySelectorAll('nav button'))
        b.classList.toggle('active', b === button);
    for (const s of document.querySelectorAll('section.tab'))
        s.classList.toggle('active', s.id === name);
    const refresh = tabRefreshers[name];
    if (refresh) refresh();
}

async function start() {
    for (const b of document.querySelectorAll('nav button'))
        b.addEventListener('click', () => activateTab(b));
    wireChallengeDialog();
    wireServiceDialogs();
    wireNewBlockForm();
    wireScheduleDialog();
    wireUnlock();
    wireSettings();
    // The views that follow the status subscribe in this order, which each poll keeps: the
    // first-run dialog (wireServiceDialogs, above), the health notices and version banner, the
    // Stats and Pomodoro tabs, and last the release check.
    wireUpdateBanner();
    wireStats();
    wirePomodoro();
    wireUpdateCheck();

    try {
        setAppEnv(await invokeCommand('app_env'));
    } catch {
        setAppEnv(null);
    }
    startStatusPolling();
}

start();
