// Drives the web administration's page in headless Chromium: logs in, adds a VirtualCore and
// starts it, watches a value that changes elsewhere show up live, sets one through the page,
// restores the hour's backup and logs out. Usage: node webadmin-page.js <page url> <user> <password>. Exit 0 when all held.
const { chromium } = require("playwright-core");

async function main() {
  const [url, user, password] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const step = (text) => console.log("step: " + text);
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.on("console", (message) => console.log("page: " + message.text()));
    page.on("pageerror", (error) => console.log("page error: " + error.message));
    await page.goto(url);

    step("log in");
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

    step("the MQTT bridge settings, the password write-only");
    await page.click("#page-settings");
    await page.waitForSelector('#settings input[name="MQTT/User"]', { timeout: 10000 });
    await page.fill('#settings input[name="MQTT/User"]', "bridge");
    await page.fill('#settings input[name="MQTT/Password"]', "bridge-pass-12.5");
    await page.click("#settings-save");
    await page.waitForFunction(() => document.getElementById("settings-message").textContent.includes("Saved"), null,
                               { timeout: 10000 });
    const placeholder = await page.getAttribute('#settings input[name="MQTT/Password"]', "placeholder");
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
    await page.click("#backups tbody tr button.restore");
    await page.waitForSelector("#backup-changes #no-changes", { timeout: 10000 });
    await page.click("#page-connections");
    await page.waitForFunction(
      () => document.querySelector('tr[data-id="core"] .state-text')?.textContent === "disabled", null,
      { timeout: 10000 });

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
