// Drives the web administration's page in headless Chromium: logs in, adds a VirtualCore and
// starts it, watches a value that changes elsewhere show up live, sets one through the page and
// one on the logic wall, adds a rule, restores the hour's backup, watches the log live by level
// and logs out. Usage: node webadmin-page.js <page url> <user> <password> [folder for pictures].
// With a folder, the pages are pictured there on the way (webadmin-*.png). Exit 0 when all held.
const path = require("node:path");
const { chromium } = require("playwright-core");

async function main() {
  const [url, user, password, screens] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const step = (text) => console.log("step: " + text);
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const picture = async (name, selector) => {
      if (!screens) return;
      const file = path.join(screens, `webadmin-${name}.png`);
      if (selector) await page.locator(selector).screenshot({ path: file });
      else await page.screenshot({ path: file });
    };
    page.on("console", (message) => console.log("page: " + message.text()));
    page.on("pageerror", (error) => console.log("page error: " + error.message));
    await page.goto(url);

    step("log in");
    await page.waitForSelector("#login", { timeout: 10000 });
    await picture("login");
    await page.fill("#user", user);
    await page.fill("#password", "not the password 1");
    await page.click("#login");
    await page.waitForSelector("#error", { timeout: 10000 });
    await page.fill("#password", password);
    await page.click("#login");
    await page.waitForSelector("#whoami", { timeout: 10000 });
    await page.waitForFunction(() => document.getElementById("live").textContent === "live", null, { timeout: 10000 });

    step("add a VirtualCore");
    await page.click("#add");
    await page.waitForSelector('#add-type option[value="VirtualCore"]', { state: "attached", timeout: 10000 });
    const category = await page.evaluate(
      () => document.querySelector('#add-type option[value="VirtualCore"]').parentElement.label);
    if (category !== "Internal") throw new Error("VirtualCore is listed under " + category);
    await page.selectOption("#add-type", "VirtualCore");
    await page.fill("#add-id", "core");
    await page.fill("#add-description", "Studio core");
    await page.click("#add-ok");
    await page.waitForSelector('tr[data-id="core"]', { timeout: 10000 });

    step("edit it with the type's fields and the desktop's checks");
    await page.click('tr[data-id="core"] button.edit');
    await page.waitForSelector('#edit-connection input[name="Description"]', { timeout: 10000 });
    await page.fill('#edit-connection input[name="ID"]', " ");
    await page.click("#edit-save");
    await page.waitForFunction(
      () => document.querySelector("#edit-connection #error")?.textContent === "ID must not be empty.", null,
      { timeout: 10000 });
    await page.fill('#edit-connection input[name="ID"]', "core");
    await page.fill('#edit-connection input[name="Description"]', "Studio core 2");
    await page.click("#edit-save");
    await page.waitForFunction(
      () => document.querySelector('tr[data-id="core"] td')?.textContent.includes("Studio core 2"), null,
      { timeout: 10000 });

    step("start it");
    await page.click('tr[data-id="core"] button.start');
    await page.waitForFunction(
      () => document.querySelector('tr[data-id="core"] .state-text')?.textContent === "connected", null,
      { timeout: 10000 });

    step("see a value change live");
    await page.click('tr[data-id="core"] td');
    await page.waitForSelector('tr[data-parameter="logic/5"]', { timeout: 10000 });
    // Set from outside the page (a script with the same session), so only the push can show it.
    const session = await context.request.get(new URL("/api/v1/session", url).href);
    const csrf = (await session.json()).csrfToken;
    const set = await context.request.put(new URL("/api/v1/connections/core/parameters/logic/5", url).href, {
      headers: { "X-CSRF-Token": csrf, Origin: new URL(url).origin },
      data: { value: true },
    });
    if (set.status() !== 202) throw new Error("the set answered " + set.status() + " " + (await set.text()));
    await page.waitForFunction(
      () => document.querySelector('tr[data-parameter="logic/5"] td.value')?.textContent === "true", null,
      { timeout: 10000 });

    step("set a value through the page");
    await page.fill('tr[data-parameter="logic/6"] input.set-value', "true");
    await page.click('tr[data-parameter="logic/6"] button.set');
    await page.waitForFunction(
      () => document.querySelector('tr[data-parameter="logic/6"] td.value')?.textContent === "true", null,
      { timeout: 10000 });

    step("the logic wall");
    // The colour of a cell as drawn, and the point of the page where it is.
    const wallColour = (index) => page.evaluate((i) => {
      const canvas = document.getElementById("logic-wall");
      const pitch = canvas.width / 64;
      const data = canvas.getContext("2d").getImageData((i % 64) * pitch + 2, Math.floor(i / 64) * pitch + 2, 1, 1).data;
      return `rgb(${data[0]}, ${data[1]}, ${data[2]})`;
    }, index);
    const green = "rgb(46, 204, 113)";
    await page.waitForSelector("#logic-wall", { timeout: 10000 });
    for (const index of [5, 6]) {
      const colour = await wallColour(index);
      if (colour !== green) throw new Error(`wall cell ${index} is ${colour}, its logic is true`);
    }
    const before = await page.textContent('tr[data-parameter="logic/7"] td.value');
    if (before === "true") throw new Error("logic/7 is true before the wall switched it");
    // Clicks go to a point of the window: the wall is brought into it first.
    await page.locator("#logic-wall").scrollIntoViewIfNeeded();
    const box = await page.locator("#logic-wall").boundingBox();
    const pitch = box.width / 64;
    await page.mouse.dblclick(box.x + 7.5 * pitch, box.y + 0.5 * pitch);
    await page.waitForFunction(
      () => document.querySelector('tr[data-parameter="logic/7"] td.value')?.textContent === "true", null,
      { timeout: 10000 });
    if ((await wallColour(7)) !== green) throw new Error("wall cell 7 is " + (await wallColour(7)) + " once switched on");
    await picture("wall", ".wall");
    await page.evaluate(() => window.scrollTo(0, 0));
    await picture("connections");

    step("add a rule");
    // core/logic/1 -> negated -> core/logic/2, only while core/logic/5 (true) is true.
    await page.click("#page-rules");
    await page.waitForSelector("#rule-add", { timeout: 10000 });
    await page.click("#rule-add");
    await page.fill("#rule-description", "Logic 2 is the opposite of logic 1");
    await page.fill("#rule-source", "core/logic/1");
    await page.click("#destination-add");
    await page.fill(".destination-parameter", "core/logic/2");
    await page.selectOption('.conversions[data-name="rule"] select.conversion-type', "Negate");
    await page.click('.conversions[data-name="rule"] button.conversion-add');
    await page.fill("#rule-condition", "core/logic/5");
    await page.fill("#rule-condition-values", "true");
    await page.fill("#rule-lua", "if value then");
    await page.click("#rule-lua-check");
    await page.waitForFunction(() => /expected|near/.test(document.getElementById("rule-lua-message").textContent), null,
      { timeout: 10000 });
    // A script that is not Lua is refused on saving too, with the check's text.
    await page.click("#rules-save");
    await page.waitForFunction(() => document.getElementById("rules-message").textContent.startsWith("Rule core/logic/1"),
      null, { timeout: 10000 });
    await page.fill("#rule-lua", "");
    await page.click("#rule-lua-check");
    await page.waitForFunction(() => document.getElementById("rule-lua-message").textContent === "The script is valid.",
      null, { timeout: 10000 });
    await page.click("#rules-save");
    await page.waitForFunction(() => document.getElementById("rules-message").textContent === "Saved", null,
      { timeout: 10000 });
    await page.waitForSelector('#rule-tree [data-rule="0"]', { timeout: 10000 });
    await page.click('#rule-tree [data-rule="0"]');
    await page.waitForSelector("#rule-editor", { timeout: 10000 });
    await picture("rules");
    const rules = await (await context.request.get(new URL("/api/v1/rules", url).href)).json();
    const rule = (rules.Rules || []).find((r) => r.Source === "core/logic/1");
    if (!rule || rule.Destinations[0]?.Parameter !== "core/logic/2" || rule.Conversions[0]?.Type !== "Negate" ||
        rule.Condition.Parameter !== "core/logic/5" || rule.Condition.Filter.Values[0] !== "true")
      throw new Error("the rule was saved as " + JSON.stringify(rules));
    // It runs: logic/1 false makes logic/2 true, true makes it false. A core reports a logic once
    // it changes, so logic/1 goes to true first (its false at the start is no change).
    const setLogic = async (value) => {
      const answer = await context.request.put(new URL("/api/v1/connections/core/parameters/logic/1", url).href, {
        headers: { "X-CSRF-Token": csrf, Origin: new URL(url).origin }, data: { value } });
      if (answer.status() !== 202) throw new Error("the set answered " + answer.status());
    };
    const logic2 = async () => (await (await context.request.get(
      new URL("/api/v1/connections/core/parameters", url).href)).json()).find((p) => p.parameter === "logic/2");
    await setLogic(true);
    for (const value of [false, true]) {
      await setLogic(value);
      const deadline = Date.now() + 10000;
      for (;;) {
        const p = await logic2();
        if (p.known && p.value === !value) break;
        if (Date.now() > deadline) {
          const log = await (await context.request.get(new URL("/api/v1/log?limit=30", url).href)).text();
          throw new Error(`logic/2 is ${JSON.stringify(p)} with logic/1 ${value}; the rules: ${
            JSON.stringify(rules)}; the log: ${log}`);
        }
      }
    }
    await page.click("#page-connections");
    await page.click('tr[data-id="core"] td');

    step("the MQTT bridge settings, the password write-only");
    await page.click("#page-settings");
    await page.waitForSelector('#settings input[name="MQTT/User"]', { timeout: 10000 });
    await page.fill('#settings input[name="MQTT/User"]', "bridge");
    await page.fill('#settings input[name="MQTT/Password"]', "bridge-pass-12.5");
    await page.click("#settings-save");
    await page.waitForFunction(() => document.getElementById("settings-message").textContent.includes("Saved"), null,
                               { timeout: 10000 });
    const placeholder = await page.getAttribute('#settings input[name="MQTT/Password"]', "placeholder");
    await picture("settings");
    if (!placeholder.startsWith("(set")) throw new Error("the password field says " + placeholder);
    const settings = await (await context.request.get(new URL("/api/v1/settings", url).href)).text();
    if (settings.includes("bridge-pass")) throw new Error("the settings show the password: " + settings);
    if (!settings.includes('"User":"bridge"')) throw new Error("the user was not saved: " + settings);

    step("restore a backup");
    // The first save of the run (adding the core) wrote the hour's backup, with the core not yet
    // started: restoring it stops the core again.
    page.on("dialog", (dialog) => dialog.accept());
    await page.click("#page-backups");
    await page.waitForSelector("#backups tbody tr button.changes", { timeout: 10000 });
    await page.click("#backups tbody tr button.changes");
    await page.waitForSelector('#backup-changes li[data-change="core"]', { timeout: 10000 });
    await picture("backups");
    await page.click("#backups tbody tr button.restore");
    await page.waitForSelector("#backup-changes #no-changes", { timeout: 10000 });
    await page.click("#page-connections");
    await page.waitForFunction(
      () => document.querySelector('tr[data-id="core"] .state-text')?.textContent === "disabled", null,
      { timeout: 10000 });

    step("the log, live, by level");
    await page.click("#page-log");
    await page.selectOption("#log-level", "Info");
    await page.waitForSelector('#log[data-ready="Info"]', { timeout: 10000 });
    const started = () => page.evaluate(() => [...document.querySelectorAll("#log tbody tr")].filter(
      (row) => row.cells[2].textContent === "core" && row.cells[3].textContent === "Connection started").length);
    const startedBefore = await started();
    // Started from outside the page: only the push can show its line.
    const start = await context.request.post(new URL("/api/v1/connections/core/start", url).href, {
      headers: { "X-CSRF-Token": csrf, Origin: new URL(url).origin },
    });
    if (start.status() >= 300) throw new Error("the start answered " + start.status() + " " + (await start.text()));
    await page.waitForFunction((count) => [...document.querySelectorAll("#log tbody tr")].filter(
      (row) => row.cells[2].textContent === "core" && row.cells[3].textContent === "Connection started").length > count,
      startedBefore, { timeout: 10000 });
    await page.selectOption("#log-level", "Error");
    await page.waitForSelector('#log[data-ready="Error"]', { timeout: 10000 });
    await page.selectOption("#log-level", "Info");
    await page.waitForSelector('#log[data-ready="Info"]', { timeout: 10000 });
    await picture("log");
    await page.selectOption("#log-level", "Error");
    await page.waitForSelector('#log[data-ready="Error"]', { timeout: 10000 });
    const levels = await page.evaluate(() => [...document.querySelectorAll("#log tbody tr")].map((row) => row.cells[1].textContent));
    if (levels.some((level) => level !== "Error")) throw new Error("the Error filter shows " + levels.join(", "));

    step("log out");
    await page.click("#logout");
    await page.waitForSelector("#login", { timeout: 10000 });
    const after = await context.request.get(new URL("/api/v1/connections", url).href);
    if (after.status() !== 401) throw new Error("after logging out the API answered " + after.status());
    step("done");
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
