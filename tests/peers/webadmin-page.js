// Drives the web administration's page in headless Chromium: logs in, adds a VirtualCore and
// starts it, watches a value that changes elsewhere show up live, sets one through the page and
// one on the logic wall, adds a rule with the parameter picker and undoes changes to it, restores
// the hour's backup, watches the log live by level, adds users and an API token and revokes it,
// then works as an operator and as a viewer, and logs out. Secrets never reach a page: neither
// its document nor any answer it got. Usage: node webadmin-page.js <page url> <user> <password>
// [folder for pictures]. With a folder, the pages are pictured there on the way (webadmin-*.png).
// Exit 0 when all held.
const path = require("node:path");
const { request } = require("playwright-core");
const { launchChromium } = require("./chromium");

const kMqttPassword = "bridge-pass-12.5";
const kRemotePassword = "remote-pass-0.1";

async function main() {
  const [url, user, password, screens] = process.argv.slice(2);
  const browser = await launchChromium();
  const step = (text) => console.log("step: " + text);
  // Every answer of the API a page got, to look for secrets in them at the end.
  const answers = [];
  // What the pages asked (confirm, alert), in order.
  const dialogs = [];
  const origin = new URL(url).origin;
  const api = (p) => new URL("/api/v1" + p, url).href;
  const openPage = async (who) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    page.on("console", (message) => console.log(`page (${who}): ` + message.text()));
    page.on("pageerror", (error) => console.log(`page error (${who}): ` + error.message));
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      return dialog.accept();
    });
    page.on("response", (response) => {
      if (!response.url().includes("/api/v1/")) return;
      const method = response.request().method();
      answers.push(response.text().then((body) => ({ who, method, url: response.url(), body }), () => null));
    });
    return { context, page };
  };
  const logIn = async (page, name, secret) => {
    await page.goto(url);
    await page.waitForSelector("#login", { timeout: 10000 });
    await page.fill("#user", name);
    await page.fill("#password", secret);
    await page.click("#login");
    await page.waitForSelector("#whoami", { timeout: 10000 });
    await page.waitForFunction(() => document.getElementById("live").textContent === "live", null, { timeout: 10000 });
    const session = await page.context().request.get(api("/session"));
    return (await session.json()).csrfToken;
  };
  const textIs = (page, selector, text) => page.waitForFunction(
    ([s, t]) => document.querySelector(s)?.textContent === t, [selector, text], { timeout: 10000 });
  try {
    const { context, page } = await openPage(user);
    const picture = async (name, selector, on = page) => {
      if (!screens) return;
      const file = path.join(screens, `webadmin-${name}.png`);
      if (selector) await on.locator(selector).screenshot({ path: file });
      else await on.screenshot({ path: file });
    };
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
    await page.fill("#parameter-filter", "logic/");
    await page.locator("#parameters").scrollIntoViewIfNeeded();
    await picture("parameters", ".rows");
    await page.fill("#parameter-filter", "");

    step("add a rule");
    // core/logic/1 -> negated -> core/logic/2, only while core/logic/5 (true) is true.
    await page.click("#page-rules");
    await page.waitForSelector("#rule-add", { timeout: 10000 });
    await page.click("#rule-add");
    await page.fill("#rule-description", "Logic 2 is the opposite of logic 1");
    // The source from the picker's lists: the connection, then one of its parameters.
    await page.click('button.pick[data-for="source"]');
    await page.waitForSelector('#picker-connections li[data-id="core"]', { timeout: 10000 });
    await page.click('#picker-connections li[data-id="core"]');
    await page.waitForSelector('#picker-parameters tr[data-parameter="logic/1"]', { timeout: 10000 });
    await page.fill("#picker-filter", "logic/1");
    const listed = await page.$$eval("#picker-parameters tbody tr", (rows) => rows.map((r) => r.dataset.parameter));
    if (!listed.includes("logic/1") || listed.includes("logic/2"))
      throw new Error("the picker's filter shows " + listed.slice(0, 20).join(", "));
    await page.click('#picker-parameters tr[data-parameter="logic/1"]');
    if ((await page.inputValue("#picker-path")) !== "core/logic/1")
      throw new Error("the picker's path is " + (await page.inputValue("#picker-path")));
    await picture("rule-picker", "#parameter-picker");
    await page.click("#picker-ok");
    await page.waitForSelector("#parameter-picker", { state: "detached", timeout: 10000 });
    if ((await page.inputValue("#rule-source")) !== "core/logic/1")
      throw new Error("the source is " + (await page.inputValue("#rule-source")));
    // The destination by a double-click on its parameter.
    await page.click("#destination-add");
    await page.click('button.pick[data-for="destination/0"]');
    await page.click('#picker-connections li[data-id="core"]');
    await page.dblclick('#picker-parameters tr[data-parameter="logic/2"]');
    await page.waitForSelector("#parameter-picker", { state: "detached", timeout: 10000 });
    if ((await page.inputValue(".destination-parameter")) !== "core/logic/2")
      throw new Error("the destination is " + (await page.inputValue(".destination-parameter")));
    // Cancel leaves the path as it was.
    await page.click('button.pick[data-for="destination/0"]');
    await page.click('#picker-connections li[data-id="core"]');
    await page.click('#picker-parameters tr[data-parameter="logic/3"]');
    await page.click("#picker-cancel");
    if ((await page.inputValue(".destination-parameter")) !== "core/logic/2") throw new Error("cancel changed the destination");

    step("undo and redo the rule's changes before saving");
    // Typing in a field is one step however many keys; a rule added is another.
    await page.click("#rule-description");
    await page.keyboard.press("End");
    await page.keyboard.type(" (typo)");
    await page.click("#rule-undo");
    if ((await page.inputValue("#rule-description")) !== "Logic 2 is the opposite of logic 1")
      throw new Error("undo left the description " + (await page.inputValue("#rule-description")));
    await page.click("#rule-redo");
    if ((await page.inputValue("#rule-description")) !== "Logic 2 is the opposite of logic 1 (typo)")
      throw new Error("redo made the description " + (await page.inputValue("#rule-description")));
    await page.click("#rule-undo");
    await page.click("#rule-add");
    await page.waitForSelector('#rule-tree [data-rule="1"]', { timeout: 10000 });
    await page.click("#rule-undo");
    await page.waitForSelector('#rule-tree [data-rule="1"]', { state: "detached", timeout: 10000 });
    if ((await page.inputValue("#rule-source")) !== "core/logic/1") throw new Error("undo selected another rule");
    if (await page.isDisabled("#rule-redo")) throw new Error("redo is off after an undo");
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
    if (!(await page.isDisabled("#rule-undo"))) throw new Error("undo reaches before the save");
    await page.click('#rule-tree [data-rule="0"]');
    await page.waitForSelector("#rule-editor", { timeout: 10000 });
    // Revert drops what was changed since the save.
    await page.fill("#rule-description", "not to be kept");
    await page.click("#rules-revert");
    await textIs(page, "#rules-message", "Reverted to the saved rules");
    await page.click('#rule-tree [data-rule="0"]');
    if ((await page.inputValue("#rule-description")) !== "Logic 2 is the opposite of logic 1")
      throw new Error("revert left the description " + (await page.inputValue("#rule-description")));
    if (!(await page.isDisabled("#rules-save"))) throw new Error("Save is on after a revert");
    await picture("rules");
    const rules = await (await context.request.get(new URL("/api/v1/rules", url).href)).json();
    const rule = (rules.Rules || []).find((r) => r.Source === "core/logic/1");
    if (!rule || rule.Destinations[0]?.Parameter !== "core/logic/2" || rule.Conversions[0]?.Type !== "Negate" ||
        rule.Condition.Parameter !== "core/logic/5" || rule.Condition.Filter.Values[0] !== "true")
      throw new Error("the rule was saved as " + JSON.stringify(rules));
    // It runs: logic/1 false makes logic/2 true, true makes it false. A core reports a logic once
    // it changes, so logic/1 goes to true first (its false at the start is no change).
    const setLogic = async (value) => {
      const answer = await context.request.put(api("/connections/core/parameters/logic/1"), {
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
    await page.fill('#settings input[name="MQTT/Password"]', kMqttPassword);
    await page.click("#settings-save");
    await page.waitForFunction(() => document.getElementById("settings-message").textContent.includes("Saved"), null,
                               { timeout: 10000 });
    const placeholder = await page.getAttribute('#settings input[name="MQTT/Password"]', "placeholder");
    await picture("settings");
    if (!placeholder.startsWith("(set")) throw new Error("the password field says " + placeholder);
    // Saved, it is gone from the page: neither in the field nor anywhere in the document.
    if ((await page.inputValue('#settings input[name="MQTT/Password"]')) !== "")
      throw new Error("the saved password stays in its field");
    if (await page.evaluate((secret) => [...document.querySelectorAll("input, textarea")].some(
      (field) => field.value.includes(secret)) || document.documentElement.outerHTML.includes(secret), kMqttPassword))
      throw new Error("the page holds the saved password");
    const settings = await (await context.request.get(new URL("/api/v1/settings", url).href)).text();
    if (settings.includes("bridge-pass")) throw new Error("the settings show the password: " + settings);
    if (!settings.includes('"User":"bridge"')) throw new Error("the user was not saved: " + settings);

    step("changes made elsewhere show on the open page at once");
    {
      // A script with a token of its own, not the page's session: only the pushes tell the page.
      const made = await context.request.post(api("/tokens"), {
        headers: { "X-CSRF-Token": csrf, Origin: origin }, data: { label: "sync script", role: "admin" } });
      if (made.status() !== 201 && made.status() !== 200) throw new Error("the token answered " + made.status());
      const made2 = await made.json();
      const remote = await request.newContext();
      const elsewhere = async (method, p, data) => {
        const answer = await remote.fetch(api(p), {
          method, data, headers: { Authorization: "Bearer " + made2.token, Origin: origin } });
        if (answer.status() >= 300) throw new Error(`${method} ${p} answered ${answer.status()} ${await answer.text()}`);
        return answer;
      };
      const rowText = (id) => `tr[data-id="${id}"] td`;
      const shows = (selector, text) => page.waitForFunction(
        ([s, t]) => document.querySelector(s)?.textContent.includes(t), [selector, text], { timeout: 10000 });
      await page.click("#page-connections");
      await page.waitForSelector('tr[data-id="core"]', { timeout: 10000 });

      // Added, then edited while the page's form for it is open: the list follows, the form warns
      // and asks before saving over the change.
      await elsewhere("POST", "/connections", { Type: "VirtualCore", ID: "remote-1", Description: "Added elsewhere 12.5" });
      await shows(rowText("remote-1"), "Added elsewhere 12.5");
      await page.click('tr[data-id="remote-1"] button.edit');
      await page.waitForSelector('#edit-connection input[name="Description"]', { timeout: 10000 });
      await elsewhere("PUT", "/connections/remote-1", { Description: "Changed elsewhere -6.5" });
      await shows(rowText("remote-1"), "Changed elsewhere -6.5");
      await shows("#edit-elsewhere", "The connection remote-1 was changed elsewhere");
      await page.fill('#edit-connection input[name="Description"]', "Saved over it 0.1");
      const asked = dialogs.length;
      await page.click("#edit-save");
      await shows(rowText("remote-1"), "Saved over it 0.1");
      if (!dialogs.slice(asked).some((d) => d.includes("Save your changes over that change?")))
        throw new Error("saving over a change elsewhere was not asked: " + JSON.stringify(dialogs.slice(asked)));

      // Renamed elsewhere while its form and its parameters are open: both say it is gone.
      await page.click(rowText("remote-1"));
      await page.waitForSelector('tr[data-parameter="logic/5"]', { timeout: 10000 });
      await page.click('tr[data-id="remote-1"] button.edit');
      await page.waitForSelector('#edit-connection input[name="Description"]', { timeout: 10000 });
      await page.fill('#edit-connection input[name="Description"]', "Typed into a removed one");
      await elsewhere("PUT", "/connections/remote-1", { ID: "remote-2" });
      await page.waitForSelector('tr[data-id="remote-2"]', { timeout: 10000 });
      await page.waitForSelector('tr[data-id="remote-1"]', { state: "detached", timeout: 10000 });
      await shows(rowText("remote-2"), "Saved over it 0.1");
      await shows("#edit-elsewhere", "The connection remote-1 was removed elsewhere");
      if (await page.$("#edit-save")) throw new Error("the form of a removed connection offers to save");
      await shows("#parameters-gone", "The connection remote-1 was removed elsewhere");
      await page.click("#edit-cancel");
      await elsewhere("DELETE", "/connections/remote-2");
      await page.waitForSelector('tr[data-id="remote-2"]', { state: "detached", timeout: 10000 });

      // A restore touches many connections at once: the page reads the list a few times, not once
      // for each change told.
      const burst = ["burst-1", "burst-2", "burst-3", "burst-4", "burst-5", "burst-6", "burst-7", "burst-8"];
      for (const id of burst) await elsewhere("POST", "/connections", { Type: "VirtualCore", ID: id });
      await page.waitForFunction((ids) => ids.every((id) => document.querySelector(`tr[data-id="${id}"]`)), burst,
                                 { timeout: 10000 });
      let reads = 0;
      const countReads = (r) => {
        if (r.method() === "GET" && new URL(r.url()).pathname === "/api/v1/connections") reads++;
      };
      page.on("request", countReads);
      const backups = await (await elsewhere("GET", "/backups")).json();
      await elsewhere("POST", `/backups/${backups[0].name}/restore`);
      await page.waitForFunction((ids) => ids.every((id) => !document.querySelector(`tr[data-id="${id}"]`)) &&
        document.querySelector('tr[data-id="core"] .state-text')?.textContent === "disabled", burst, { timeout: 10000 });
      page.off("request", countReads);
      console.log(`metric webadmin_page_list_reads_per_restore ${reads} reads`);
      if (reads > 4) throw new Error(`the page read the connections ${reads} times for one restore`);
      await elsewhere("POST", "/connections/core/start");
      await textIs(page, 'tr[data-id="core"] .state-text', "connected");

      // The rules: replaced elsewhere, the tree follows; with an edit not saved, the edit stays,
      // the page says so, a save is refused, and a reload shows them.
      const rules = (description) => ({ Rules: [{
        Enabled: true, Description: description, Source: "core/logic/3", Destinations: [{ Parameter: "core/logic/4" }],
        Conversions: [], Condition: { Parameter: "", Filter: { Type: "Filter", Values: [] } }, LUAScript: "" }] });
      await page.click("#page-rules");
      await page.waitForSelector("#rule-tree", { timeout: 10000 });
      await elsewhere("PUT", "/rules", rules("Replaced elsewhere 0.1"));
      await textIs(page, '#rule-tree [data-rule="0"]', "Replaced elsewhere 0.1");
      if (await page.$("#rules-elsewhere")) throw new Error("the page warns of a change it showed");
      await page.click('#rule-tree [data-rule="0"]');
      await page.fill("#rule-description", "Edited here, not saved");
      await elsewhere("PUT", "/rules", rules("Replaced again -6.5"));
      await page.waitForSelector("#rules-elsewhere", { timeout: 10000 });
      if ((await page.inputValue("#rule-description")) !== "Edited here, not saved")
        throw new Error("the unsaved edit was lost: " + (await page.inputValue("#rule-description")));
      await textIs(page, '#rule-tree [data-rule="0"]', "Edited here, not saved");
      await page.click("#rules-save");
      await page.waitForFunction(() => document.getElementById("rules-message").textContent.startsWith(
        "The rules were changed elsewhere"), null, { timeout: 10000 });
      const kept = (await (await elsewhere("GET", "/rules")).json()).Rules[0].Description;
      if (kept !== "Replaced again -6.5") throw new Error("the stale save went through: " + kept);
      await page.click("#rules-reload");
      await textIs(page, '#rule-tree [data-rule="0"]', "Replaced again -6.5");
      await page.waitForSelector("#rules-elsewhere", { state: "detached", timeout: 10000 });
      if (!(await page.isDisabled("#rules-save"))) throw new Error("Save is on after reloading the rules");
      // The parameter picker's connections follow too.
      await page.click('#rule-tree [data-rule="0"]');
      await page.click('button.pick[data-for="source"]');
      await page.waitForSelector('#picker-connections li[data-id="core"]', { timeout: 10000 });
      await elsewhere("POST", "/connections", { Type: "VirtualCore", ID: "remote-3" });
      await page.waitForSelector('#picker-connections li[data-id="remote-3"]', { timeout: 10000 });
      await elsewhere("DELETE", "/connections/remote-3");
      await page.waitForSelector('#picker-connections li[data-id="remote-3"]', { state: "detached", timeout: 10000 });
      await page.click("#picker-cancel");

      // The settings: the same, and a password set elsewhere shows as set, never its value.
      await page.click("#page-settings");
      await page.waitForSelector('#settings input[name="MQTT/Prefix"]', { timeout: 10000 });
      await elsewhere("PUT", "/settings", { MQTT: { Prefix: "elsewhere/12.5", Password: kRemotePassword } });
      await page.waitForFunction(() => document.querySelector('#settings input[name="MQTT/Prefix"]').value ===
        "elsewhere/12.5", null, { timeout: 10000 });
      if (!(await page.getAttribute('#settings input[name="MQTT/Password"]', "placeholder")).startsWith("(set") ||
          (await page.inputValue('#settings input[name="MQTT/Password"]')) !== "" ||
          (await page.content()).includes(kRemotePassword))
        throw new Error("the password set elsewhere is not shown as set, or is shown");
      await page.fill('#settings input[name="MQTT/Host"]', "typed-here.example");
      await elsewhere("PUT", "/settings", { LogRetentionDays: 17 });
      await page.waitForSelector("#settings-elsewhere", { timeout: 10000 });
      if ((await page.inputValue('#settings input[name="MQTT/Host"]')) !== "typed-here.example")
        throw new Error("what was typed in the settings was lost");
      await page.click("#settings-reload");
      await page.waitForFunction(() => document.querySelector('#settings input[name="LogRetentionDays"]').value === "17",
                                 null, { timeout: 10000 });
      if ((await page.inputValue('#settings input[name="MQTT/Host"]')) === "typed-here.example")
        throw new Error("the reload kept what was typed");
      await page.waitForSelector("#settings-elsewhere", { state: "detached", timeout: 10000 });

      await context.request.delete(api(`/tokens/${made2.id}`), { headers: { "X-CSRF-Token": csrf, Origin: origin } });
      await remote.dispose();
    }

    step("restore a backup");
    // The first save of the run (adding the core) wrote the hour's backup, with the core not yet
    // started: restoring it stops the core again.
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

    step("the audit trail");
    await page.click("#page-audit");
    await page.waitForFunction(() => [...document.querySelectorAll("#audit tbody tr")].some(
      (row) => row.cells[3].textContent === "backup.restore"), null, { timeout: 10000 });
    await picture("audit");

    step("users and API tokens");
    await page.click("#page-users");
    await page.waitForSelector(`#users tr[data-user="${user}"]`, { timeout: 10000 });
    for (const [name, role, secret] of [["olaf", "operator", "operator pass -6.5"], ["vera", "viewer", "viewer pass 0.1"]]) {
      await page.fill("#new-user", name);
      await page.selectOption("#new-role", role);
      await page.fill("#new-password", secret);
      await page.click("#new-add");
      await page.waitForSelector(`#users tr[data-user="${name}"]`, { timeout: 10000 });
    }
    await page.fill("#token-label", "fleet script");
    await page.selectOption("#token-role", "operator");
    await page.click("#token-add");
    await page.waitForSelector("#token-text", { timeout: 10000 });
    const token = await page.textContent("#token-text");
    const secretPart = token.slice(21);
    if (!/^qwa_[0-9a-f]{16}_[0-9a-f]{64}$/.test(token)) throw new Error("the new token reads " + token);
    const script = await request.newContext();
    const byToken = (method, p, data) => script.fetch(api(p), {
      method, data, headers: { Authorization: "Bearer " + token, Origin: origin } });
    let answer = await byToken("PUT", "/connections/core/parameters/logic/12", { value: true });
    if (answer.status() !== 202) throw new Error("the token's set answered " + answer.status() + " " + (await answer.text()));
    answer = await byToken("POST", "/connections", { Type: "VirtualCore", ID: "by-token" });
    if (answer.status() !== 403) throw new Error("the operator token's configuration answered " + answer.status());
    // Shown once: on the page again, only that it is set, its role and its last use.
    await page.click("#page-connections");
    await page.click("#page-users");
    const row = '#tokens tr[data-token]';
    await page.waitForSelector(row, { timeout: 10000 });
    if (await page.$("#token-text")) throw new Error("the token is shown again");
    const cells = await page.$eval(row, (r) => [...r.cells].map((c) => c.textContent));
    if (cells[0] !== "fleet script" || cells[1] !== "operator" || cells[2] !== "(set)" || cells[4] !== user ||
        !cells[5].endsWith("from 127.0.0.1"))
      throw new Error("the token's row reads " + cells.join(" | "));
    if ((await page.content()).includes(secretPart)) throw new Error("the page holds the token's secret");
    await picture("users", "#users-page");
    await page.click("#tokens button.revoke");
    await page.waitForSelector(row, { state: "detached", timeout: 10000 });
    // Refused from the next request on.
    answer = await byToken("GET", "/connections");
    if (answer.status() !== 401) throw new Error("the revoked token's read answered " + answer.status());
    await script.dispose();

    step("an operator sets values and starts and stops, but does not configure");
    {
      const operator = await openPage("olaf");
      const p = operator.page;
      const csrf = await logIn(p, "olaf", "operator pass -6.5");
      await p.waitForSelector('tr[data-id="core"] button.stop', { timeout: 10000 });
      for (const control of ["#add", 'tr[data-id="core"] button.edit', 'tr[data-id="core"] button.remove'])
        if (await p.$(control)) throw new Error("an operator is offered " + control);
      await p.click('tr[data-id="core"] td');
      await p.waitForSelector('tr[data-parameter="logic/8"] input.set-value', { timeout: 10000 });
      await p.fill('tr[data-parameter="logic/8"] input.set-value', "true");
      await p.click('tr[data-parameter="logic/8"] button.set');
      await textIs(p, 'tr[data-parameter="logic/8"] td.value', "true");
      await p.click('tr[data-id="core"] button.stop');
      await textIs(p, 'tr[data-id="core"] .state-text', "disabled");
      await p.click('tr[data-id="core"] button.start');
      await textIs(p, 'tr[data-id="core"] .state-text', "connected");
      await p.click("#page-rules");
      await p.waitForSelector("#rule-tree", { timeout: 10000 });
      if (await p.$("#rules-save")) throw new Error("an operator is offered to save rules");
      await p.click("#page-settings");
      await p.waitForSelector('#settings input[name="MQTT/Host"]', { timeout: 10000 });
      if (await p.$("#settings-save") || !(await p.isDisabled('#settings input[name="MQTT/Host"]')))
        throw new Error("an operator may edit the settings");
      if (await p.$("#page-users")) throw new Error("an operator sees the users");
      // Forced past the page: the gateway refuses it, and says why.
      const refused = await operator.context.request.post(api("/connections"), {
        headers: { "X-CSRF-Token": csrf, Origin: origin }, data: { Type: "VirtualCore", ID: "by-operator" } });
      const reason = (await refused.json()).error;
      if (refused.status() !== 403 || reason !== "This needs the role admin")
        throw new Error(`an operator's add answered ${refused.status()} ${reason}`);
      await operator.context.close();
    }

    step("a viewer sees values, and a forced set is refused with the gateway's reason");
    {
      const viewer = await openPage("vera");
      const p = viewer.page;
      await logIn(p, "vera", "viewer pass 0.1");
      await p.waitForSelector('tr[data-id="core"]', { timeout: 10000 });
      for (const control of ["#add", 'tr[data-id="core"] button']) if (await p.$(control)) throw new Error("a viewer is offered " + control);
      await p.click('tr[data-id="core"] td');
      await p.waitForSelector('tr[data-parameter="logic/9"]', { timeout: 10000 });
      if ((await p.textContent('tr[data-parameter="logic/9"] td.value')) === "true") throw new Error("logic/9 is true at first");
      const input = 'tr[data-parameter="logic/9"] input.set-value', button = 'tr[data-parameter="logic/9"] button.set';
      if (!(await p.isDisabled(input)) || !(await p.isDisabled(button))) throw new Error("a viewer's set is not disabled");
      // A value set elsewhere shows live for a viewer too.
      const set = await context.request.put(api("/connections/core/parameters/logic/9"), {
        headers: { "X-CSRF-Token": csrf, Origin: origin }, data: { value: true } });
      if (set.status() !== 202) throw new Error("the admin's set answered " + set.status());
      await textIs(p, 'tr[data-parameter="logic/9"] td.value', "true");
      await p.evaluate(([i, b]) => {
        for (const s of [i, b]) document.querySelector(s).disabled = false;
      }, [input, button]);
      await p.fill(input, "false");
      await p.click(button);
      await textIs(p, ".panel #error", "This needs the role operator");
      const logic9 = (await (await context.request.get(api("/connections/core/parameters"))).json())
        .find((x) => x.parameter === "logic/9");
      if (logic9.value !== true) throw new Error("the viewer's set went through: " + JSON.stringify(logic9));
      await p.evaluate(() => window.scrollTo(0, 0));
      await picture("viewer", undefined, p);
      // The secrets as a viewer meets them: that one is set, never its value.
      await p.click("#page-settings");
      await p.waitForSelector('#settings input[name="MQTT/Password"]', { timeout: 10000 });
      if ((await p.inputValue('#settings input[name="MQTT/Password"]')) !== "")
        throw new Error("the password field holds a value");
      await viewer.context.close();
    }

    step("log out");
    await page.click("#logout");
    await page.waitForSelector("#login", { timeout: 10000 });
    const after = await context.request.get(api("/connections"));
    if (after.status() !== 401) throw new Error("after logging out the API answered " + after.status());

    step("no secret in any answer a page got");
    const got = (await Promise.all(answers)).filter(Boolean);
    if (got.length < 50) throw new Error("only " + got.length + " answers were recorded");
    for (const a of got) {
      if (a.body.includes(kMqttPassword) || a.body.includes(kRemotePassword) || a.body.includes("pass -6.5") || a.body.includes("pass 0.1") ||
          a.body.includes("$argon2") || (a.body.includes(secretPart) && !(a.method === "POST" && a.url.endsWith("/tokens"))))
        throw new Error(`a secret in the answer to ${a.who}'s ${a.method} ${a.url}: ${a.body.slice(0, 300)}`);
    }
    step("done");
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
