// Screenshots of the page's views, kept as test artefacts for a person to look at, beside the
// harness's own (artefactDir).
import fs from 'node:fs';
import path from 'node:path';

import {artefactDir} from './harness.mjs';

// Saves a full-page picture of the driver's page as {name}.png and returns its path.
export async function screenshot(driver, name) {
    fs.mkdirSync(artefactDir, {recursive: true});
    const file = path.join(artefactDir, `${name}.png`);
    // The fake clock may be paused: animations would never finish, so none are waited for.
    await driver.page.screenshot({path: file, fullPage: true, animations: 'disabled'});
    return file;
}
