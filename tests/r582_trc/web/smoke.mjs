// Launch smoke test: Debian's chromium starts headless under playwright-core,
// renders a page and ends.
import { chromium } from 'playwright-core';

const browser = await chromium.launch({ executablePath: process.env.R582_CHROMIUM || '/usr/bin/chromium',
                                        args: ['--no-sandbox'], headless: true });
const page = await browser.newPage();
await page.setContent('<p id="p">ok</p>');
const text = await page.textContent('#p');
await browser.close();
if (text !== 'ok') { console.error('smoke: page said', text); process.exit(1); }
console.log('smoke: chromium', browser.version ? 'ran' : 'ran');
