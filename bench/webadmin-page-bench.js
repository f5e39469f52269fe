// Measures the web administration's page in headless Chromium: how long the connections page
// takes to show every connection, and the frame times of a connection's parameters page while
// its values change. Usage: node webadmin-page-bench.js <page url> <user> <password>
// <connection count> <connection with many parameters> <parameter count>. Prints "metric" lines.
const { createRequire } = require("node:module");
const path = require("node:path");
const peers = createRequire(path.join(__dirname, "..", "tests", "peers", "package.json"));
const { launchChromium } = peers("./chromium");

async function main() {
  const [url, user, password, connectionCount, busy, parameterCount] = process.argv.slice(2);
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    page.on("pageerror", (error) => console.error("page error: " + error.message));
    await page.goto(url);
    await page.fill("#user", user);
    await page.fill("#password", password);
    await page.click("#login");
    await page.waitForSelector("#whoami", { timeout: 10000 });

    // The session's cookie is kept: a reload opens the connections page at once. Polled once a
    // frame, so the figure is at most a frame late.
    const rows = Number(connectionCount);
    await page.reload();
    await page.waitForFunction((count) => {
      if (document.querySelectorAll("#connections tbody tr").length < count) return false;
      window.openedAt = performance.now();
      return true;
    }, rows, { timeout: 30000, polling: "raf" });
    const opened = await page.evaluate(() => window.openedAt);
    console.log(`metric webadmin_page_connections_open_${rows} ${opened.toFixed(0)} ms`);

    await page.waitForSelector(`tr[data-id="${busy}"]`, { timeout: 10000 });
    await page.click(`tr[data-id="${busy}"]`);
    await page.waitForSelector(`#parameters[data-count="${parameterCount}"]`, { timeout: 30000 });

    const seconds = 5;
    const result = await page.evaluate((ms) => new Promise((resolve) => {
      const cells = [...document.querySelectorAll("#parameters td.value")];
      const before = cells.map((cell) => cell.textContent);
      const deltas = [];
      let last = performance.now();
      const end = last + ms;
      const tick = (now) => {
        deltas.push(now - last);
        last = now;
        if (now < end) return requestAnimationFrame(tick);
        const changed = cells.filter((cell, i) => cell.textContent !== before[i]).length;
        resolve({ deltas, changed });
      };
      requestAnimationFrame(tick);
    }), seconds * 1000);
    const sorted = result.deltas.slice().sort((a, b) => a - b);
    const p = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    console.log(`metric webadmin_page_parameters_frame_p50 ${p(0.5).toFixed(1)} ms`);
    console.log(`metric webadmin_page_parameters_frame_p99 ${p(0.99).toFixed(1)} ms`);
    console.log(`metric webadmin_page_parameters_frame_max ${sorted[sorted.length - 1].toFixed(1)} ms`);
    console.log(`metric webadmin_page_parameters_cells_changed ${result.changed} cells`);
    // A page that shows nothing moving measured nothing.
    if (result.changed === 0) throw new Error("no value changed on the page while it was measured");
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error("webadmin-page-bench: " + (error.stack || error));
  process.exit(1);
});
