// Screenshots of the page's views, kept as test artefacts for a person to look at, beside the
// harness's own (artefactDir).
import fs from 'node:fs';
import path from 'node:path';

import {artefactDir} from './harness.mjs';

// Saves a picture of the driver's page as {name}.png and returns its path: the whole page, or
// with `fullPage` false only what the window shows.
export async function screenshot(driver, name, {fullPage = true} = {}) {
    fs.mkdirSync(artefactDir, {recursive: true});
    const file = path.join(artefactDir, `${name}.png`);
    // The fake clock may be paused: animations would never finish, so none are waited for.
    await driver.page.screenshot({path: file, fullPage, animations: 'disabled'});
    return file;
}
