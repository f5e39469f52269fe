// Loads the demo's live page in headless Chromium, checks that it lists every parameter with
// its value at once, sets a parameter through its form and waits for the pushed change to show
// in its table. Usage: node demo-page.js <page url>
const { launchChromium } = require("./chromium");

async function main() {
  const url = process.argv[2];
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForSelector("#status.open", { timeout: 10000 });
    // Every parameter shows as soon as the page opens, with the value it has: studio/logic/3 was
    // set before the page was opened, so no push brings it.
    const untouched = 'tr[data-path="studio/logic/3"] td:nth-child(2)';
    await page.waitForFunction((selector) => {
      const element = document.querySelector(selector);
      return element && element.textContent === "true";
    }, untouched, { timeout: 10000 });
    const listed = await page.evaluate(() => document.querySelectorAll("#changes tr").length);
    if (listed < 11) throw new Error("the page lists " + listed + " parameters, expected every one of both cores");
    await page.fill("#parameter", "studio/logic/1");
    await page.fill("#value", "true");
    await page.click("#send");
    await page.waitForFunction(() => document.getElementById("result").textContent.startsWith("200"),
                               null, { timeout: 10000 });
    const cell = 'tr[data-path="studio/logic/1"] td:nth-child(2)';
    await page.waitForFunction((selector) => {
      const element = document.querySelector(selector);
      return element && element.textContent === "true";
    }, cell, { timeout: 10000 });
    console.log("page shows studio/logic/1 = true");
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
