// What the daemon's health record says, in three places: the versions line under the header, the
// Settings tab's enforcement line, and the health notices above the tabs; and the version-skew
// banner with its "Update system service" action (which runs the service installer) and its
// download link. Owns what the notices and the banner last drew and how long the banner holds
// the outcome of an update.

import {appEnv, invokeCommand} from './bridge.js';
import {$, clearMsg, el, errorText, setMsg, setTextWhenChanged} from './dom.js';
import {formatClockTime} from './format.js';
import {onStatus, onStatusFailure} from './feed.js';
import {claimService, releaseService, runServiceInstall, serviceBusy} from './service.js';

const SITE_HOST = '@WM_SITE@';
export const downloadPageUrl = `https://${SITE_HOST}/download`;

const SERVICE_UPDATE_WAIT_MS = 20000;
const UPDATE_BANNER_HOLD_MS = 10000;
const RECENT_POLICY_SECS = 900;

export const instantBreaksDegradedText =
    'Instant breaks unavailable — port 80 or 443 is in use, so breaks may take up to a minute to show in an already-open tab. Blocking is unaffected.';

let lastHealthKey = '';
let lastUpdateBannerKey = '';
// After a service update the banner keeps its outcome a while, whatever the polls say.
let updateBannerHoldUntil = 0;
let serviceUpdateTarget = '';

export function aboutLine(guiVersion, health) {
    const prefix = guiVersion ? `Wrenmoore ${guiVersion}` : 'Wrenmoore';
    if (!health) return `${prefix} · daemon unreachable`;
    if (!health.daemon_version) return `${prefix} · daemon: older version (no health reporting)`;
    const where = health.daemon_exe || health.install_kind;
    return `${prefix} · daemon ${health.daemon_version} (${where})`;
}

export function healthOf(s) { return (s && s.health) || {daemon_version: ''}; }

function renderAboutLine(s) {
    const env = appEnv();
    const version = env ? env.gui_version : null;
    setTextWhenChanged($('about-line'), aboutLine(version, s ? healthOf(s) : null));
}

const nftTexts = {
    ok: 'ok',
    failed: 'FAILED',
    not_applicable: 'not applicable'
};
const hostsTexts = {
    locked: 'locked',
    unlocked: 'NOT locked',
    not_applicable: 'not applicable'
};

export function healthDiagnosticsLine(s) {
    const h = healthOf(s);
    const nftKind = h.nft && h.nft.kind;
    const nft = nftKind === 'stale_table' ? `stale table (${h.nft.reason})` :
                                            nftTexts[nftKind] || 'unknown';
    const hosts = hostsTexts[h.hosts && h.hosts.kind] || 'unknown';
    const proxy = h.proxy;
    const reapplies = `hosts ${h.hosts_reapplies}, nft ${h.nft_reinstalls}`;
    return `Enforcement — DoH block (nft): ${nft} · /etc/hosts lock: ${hosts} · ` +
        `instant-break proxy: ${proxy} · re-applies since daemon start: ${reapplies}`;
}


const browserLabels = {
    firefox: 'Firefox',
    'firefox-flatpak': 'Firefox (Flatpak)',
    'mullvad-browser': 'Mullvad Browser',
    chromium: 'Chromium',
    'chromium-snap': 'Chromium (snap)',
    chrome: 'Google Chrome',
    brave: 'Brave',
};

function browserName(id) {
    return Object.prototype.hasOwnProperty.call(browserLabels, id) ? browserLabels[id] : id;
}

export function joinNames(names) {
    if (names.length <= 1) return names.join('');
    return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

// The notice and banner texts stay one line each, as the user reads them.
// clang-format off
export function healthNotices(s) {
    const h = healthOf(s);
    if (!h.daemon_version) return [];
    const domains = (s.active || []).some((a) => ((a.block && a.block.domains) || []).length > 0);
    const errors = [];
    const warns = [];
    const infos = [];
    const policies = h.browser_policies || [];
    const failedPolicies = policies.filter((p) => p.state && p.state.kind === 'failed');

    if (h.last_error != null) {
        errors.push(domains
            ? `Website blocking may not be enforced: the /etc/hosts change could not be applied (${h.last_error}). The daemon retries every second; see journalctl -u wrenmoored`
            : `The last /etc/hosts change could not be applied (${h.last_error}) — previously blocked sites may still be blocked. The daemon retries every second; see journalctl -u wrenmoored`);
    }
    if (h.nft && h.nft.kind === 'failed' && domains) {
        errors.push(`Active blocks can be bypassed: DoH protection (nftables) failed — ${h.nft.reason}. Browsers using DNS-over-HTTPS (Firefox, Mullvad Browser) may still reach blocked sites.`);
    }

    if (h.hosts && h.hosts.kind === 'unlocked') {
        warns.push(`Tamper protection off: /etc/hosts is not locked (${h.hosts.reason}). Blocking still works, but the file can be edited while a block is active.`);
    }
    if (h.nft && h.nft.kind === 'stale_table') {
        warns.push(`The DoH block table could not be removed after the last block (${h.nft.reason}) — DNS-over-HTTPS resolvers stay blocked (Mullvad Browser loses DNS). The daemon retries every 30 s; to remove it now: sudo nft delete table inet wrenmoore_doh`);
    }
    for (const p of failedPolicies) {
        const name = browserName(p.browser);
        const advice = {
            not_json: `Fix or remove ${p.path}; Wrenmoore retries every minute.`,
            symlink: `Replace ${p.path} with a real file or add DNSOverHTTPS there yourself.`,
            io: 'Wrenmoore retries every minute.',
        }[p.state.fail_kind];
        if (advice !== undefined) {
            warns.push(`${name}: DoH policy not installed (${p.state.reason}). ${name} may bypass blocks via DNS-over-HTTPS. ${advice}`);
        }
    }
    const notes = h.startup_notes || [];
    if (notes.length > 0) {
        warns.push(`${notes.length} stored block entries were changed or dropped when the daemon started (invalid domains or app matchers from an older version). Details: journalctl -u wrenmoored | grep sanitized`);
    }

    for (const p of failedPolicies) {
        const name = browserName(p.browser);
        if (p.state.fail_kind === 'unsupported') {
            infos.push(`${name} is present but not covered (${p.state.reason}). DoH may bypass blocks in it — see README → Known limits.`);
        } else if (p.state.fail_kind === 'read_only_fs') {
            infos.push(`Cannot write ${p.path}: read-only filesystem. DoH may bypass blocks in ${name}; not fixable on this system layout.`);
        }
    }
    const recent = [];
    let latest = null;
    for (const p of policies) {
        const kind = p.state && p.state.kind;
        if ((kind === 'written' || kind === 'merged') && s.now_unix - p.since_unix < RECENT_POLICY_SECS) {
            recent.push(browserName(p.browser));
            if (latest === null || p.since_unix > latest) latest = p.since_unix;
        }
    }
    if (recent.length > 0) {
        infos.push(`Wrenmoore switched DNS-over-HTTPS off in ${joinNames(recent)} through a system policy so blocks apply there (they will say 'managed by your organization'). Restart Firefox-based browsers once if they were open before ${formatClockTime(latest)}.`);
    }
    if (h.proxy === 'degraded' && s.settings && s.settings.instant_breaks === true) {
        infos.push(instantBreaksDegradedText);
    }

    return [
        ...errors.map((text) => ({level: 'error', text})),
        ...warns.map((text) => ({level: 'warn', text})),
        ...infos.map((text) => ({level: 'info', text})),
    ];
}
// clang-format on

function renderHealthBanner(list) {
    const key = list.map((n) => `${n.level}\0${n.text}`).join('');
    if (key === lastHealthKey) return;
    lastHealthKey = key;
    const banner = $('health-banner');
    banner.replaceChildren(...list.map((n) => el('p', `health-notice ${n.level}`, n.text)));
    banner.hidden = list.length === 0;
}

export function offersDownload(v, image, installKind) {
    return v.kind === 'gui_outdated' && image && installKind !== 'package';
}

// clang-format off
export function updateBannerText(v, image, installKind) {
    const older = v.from == null
        ? `The installed Wrenmoore service predates version reporting and is older than this app (${v.to})`
        : `The Wrenmoore service (${v.from}) is older than this app (${v.to})`;
    const newer = `The Wrenmoore service (${v.daemon}) is newer than this app (${v.gui})`;
    switch (v.kind) {
        case 'update_service':
            return `${older}. Update the service so both match — you'll be asked to authorize with your password. Active blocks stay enforced across the restart; settings relock, and a pending break challenge is lost.`;
        case 'package_manager':
            return `${older}. It was installed by your package manager — update the wrenmoore package (rpm/deb/AUR) to ${v.to}; this app cannot replace a packaged service.`;
        case 'both_installs':
            return `${older}. wrenmoored is installed twice — by a package (/usr/bin/wrenmoored) and locally (/usr/local/bin/wrenmoored) — and the installer will not run over a package install: remove one of the two (the package with your package manager), then update the other.`;
        case 'manual':
            if (v.from == null || installKind === 'local') {
                return `${older}. Update it the way it was installed: ./packaging/upgrade.sh from a source checkout, your package manager, or the newer AppImage, which offers the update on this tab.`;
            }
            return `${older} and is not at a location this app can update. Update it the way it was installed.`;
        case 'gui_outdated':
            if (installKind === 'package') {
                return `${newer}. Launch the Wrenmoore that came with the package instead of this ${image ? 'AppImage' : 'build'}.`;
            }
            if (offersDownload(v, image, installKind)) {
                return `${newer}. Download the latest AppImage from ${downloadPageUrl}.`;
            }
            if (installKind === 'local') {
                return `${newer} — quit and relaunch Wrenmoore; if this notice stays, ./packaging/upgrade.sh from the checkout rebuilds both.`;
            }
            return `${newer} — quit and relaunch Wrenmoore; if this notice stays, update the app the way it was installed.`;
        default:
            return '';
    }
}
// clang-format on

export function renderUpdateBanner(v, installKind) {
    if (serviceBusy() || updateBannerHeld()) return;
    if (v.kind === 'up_to_date') {
        hideUpdateBanner();
        return;
    }
    const env = appEnv();
    const image = !!(env && env.appimage);
    const text = updateBannerText(v, image, installKind);
    const key = `${v.kind}\0${text}`;
    if (key === lastUpdateBannerKey) return;
    lastUpdateBannerKey = key;
    const banner = $('update-banner');
    $('update-text').textContent = text;
    banner.className =
        v.kind === 'gui_outdated' ? 'lock-state update-banner locked' : 'lock-state update-banner';
    const action = $('update-action');
    if (v.kind === 'update_service') {
        action.textContent = `Update system service to ${v.to}`;
        action.hidden = false;
        action.disabled = false;
        serviceUpdateTarget = v.to;
    } else {
        action.textContent = 'Update system service';
        action.hidden = true;
        serviceUpdateTarget = '';
    }
    $('update-download').hidden = !offersDownload(v, image, installKind);
    clearMsg($('update-msg'));
    banner.hidden = false;
}

function hideUpdateBanner() {
    const banner = $('update-banner');
    if (banner.hidden && lastUpdateBannerKey === '') return;
    lastUpdateBannerKey = '';
    serviceUpdateTarget = '';
    banner.hidden = true;
    $('update-action').hidden = true;
    $('update-download').hidden = true;
    clearMsg($('update-msg'));
}

async function openDownloadPage() {
    const msg = $('update-msg');
    clearMsg(msg);
    try {
        await invokeCommand('open_url', {url: downloadPageUrl});
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
    }
}

export async function runServiceUpdate() {
    if (!claimService()) return;
    const action = $('update-action');
    const msg = $('update-msg');
    action.disabled = true;
    const target = serviceUpdateTarget;
    try {
        const outcome = await runServiceInstall(
            (text, isError) => setMsg(msg, text, isError ? 'error' : null), SERVICE_UPDATE_WAIT_MS);
        if (outcome === 'ok') {
            setMsg(msg, `Service updated to ${target}.`);
            action.hidden = true;
            updateBannerHoldUntil = Date.now() + UPDATE_BANNER_HOLD_MS;
            lastUpdateBannerKey = '';
        } else if (outcome === 'denied') {
            setMsg(
                msg,
                'The service restarted, but this login is not allowed to talk to it — log out and back in.',
                'error');
        } else if (outcome === 'timeout') {
            setMsg(
                msg,
                'The service was updated but isn\'t answering yet. It may still be starting — this notice clears by itself once it is reachable.',
                'error',
            );
            action.disabled = false;
            updateBannerHoldUntil = Date.now() + UPDATE_BANNER_HOLD_MS;
        } else {
            action.disabled = false;
        }
    } finally {
        releaseService();
    }
}


function updateBannerHeld() { return Date.now() < updateBannerHoldUntil; }

// The versions line, the health notices and the version banner follow every status poll; a
// failed poll clears the first two and hides the banner, unless a service operation or a
// just-started update holds it.
function showStatus(s) {
    renderAboutLine(s);
    renderHealthBanner(healthNotices(s));
    renderUpdateBanner(s.update || {kind: 'up_to_date'}, healthOf(s).install_kind);
}

function showStatusFailure() {
    renderAboutLine(null);
    renderHealthBanner([]);
    if (!serviceBusy() && !updateBannerHeld()) hideUpdateBanner();
}

export function wireUpdateBanner() {
    onStatus(showStatus);
    onStatusFailure(showStatusFailure);
    $('update-action').addEventListener('click', runServiceUpdate);
    $('update-download').addEventListener('click', openDownloadPage);
}
