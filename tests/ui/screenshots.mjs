// Screenshots of the page's views, kept as test artefacts for a person to look at. They go to
// WM_UI_SHOTS, or next to the dependency directory in the build tree that the run script names
// (build/.../tests/ui/screenshots), or under the system's temporary directory.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const shotsDir = process.env.WM_UI_SHOTS ||
    (process.env.WM_UI_DEPS ? path.join(path.dirname(process.env.WM_UI_DEPS), 'screenshots') :
                              path.join(os.tmpdir(), 'wrenmoore-ui-screenshots'));

// Saves a full-page picture of the driver's page as {name}.png and returns its path.
export async function screenshot(driver, name) {
    fs.mkdirSync(shotsDir, {recursive: true});
    const file = path.join(shotsDir, `${name}.png`);
    // The fake clock may be paused: animations would never finish, so none are waited for.
    await driver.page.screenshot({path: file, fullPage: true, animations: 'disabled'});
    return file;
}
