// Debian's Chromium, headless, as every browser test and benchmark starts it: no sandbox (the
// suite may run as root), and none of the browser's own background traffic.
const { chromium } = require("playwright-core");

function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}

module.exports = { launchChromium };
