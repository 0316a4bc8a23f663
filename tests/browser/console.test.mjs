// The console in headless Chromium: open the token address, watch users come
// and go, kick one, edit the System Attributes, go offline with the question,
// the options sheet's enabling rules and the System Messages editor.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, mkdirSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const require = createRequire(join(process.env.WEB_DIR ?? "web", "package.json"));
const { chromium } = require("playwright-core");
const OUT = process.env.TEST_OUTPUT ?? join(tmpdir(), "vireo-browser-output");
mkdirSync(OUT, { recursive: true });

let site, driver, lines, url, browser, page;
const waiting = [];

// Sends a command to the driver and waits for its "ok" line.
function command(text) {
  return new Promise((resolve) => {
    waiting.push(resolve);
    driver.stdin.write(text + "\n");
  });
}

const ini = () => readFileSync(join(site, "RozEverar.ini"), "latin1");
async function until(check, what, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail("timed out waiting for " + what);
}

before(async () => {
  assert.ok(process.env.CHROMIUM && !process.env.CHROMIUM.endsWith("NOTFOUND"), "Debian's chromium is missing: run scripts/setup");
  site = mkdtempSync(join(tmpdir(), "vireo-console-"));
  driver = spawn(process.env.CONSOLE_DRIVER, [site], { stdio: ["pipe", "pipe", "inherit"] });
  lines = createInterface({ input: driver.stdout });
  url = await new Promise((resolve, reject) => {
    driver.on("exit", () => reject(new Error("driver ended")));
    lines.on("line", (l) => {
      if (l.startsWith("URL ")) resolve(l.slice(4));
      else if (l.startsWith("ok")) waiting.shift()?.(l.split(" ").slice(1));
    });
  });
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM, headless: true });
  page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
  page.setDefaultTimeout(8000);
  page.on("pageerror", (e) => console.error("page error:", e));
});

after(async () => {
  await browser?.close();
  driver?.stdin.end();
  driver?.kill();
  if (site) rmSync(site, { recursive: true, force: true });
});

test("the token address opens the console and shows the server online", async () => {
  const resp = await page.goto(url);
  assert.equal(new URL(page.url()).search, "", "the token is gone from the address bar");
  assert.ok(resp.ok());
  const welcome = page.locator("[data-dialog=welcome]");
  await welcome.locator("text=Show Startup Banner").waitFor();
  await welcome.locator("button", { hasText: "OK" }).click();
  await page.locator("#status", { hasText: "ONLINE" }).waitFor();
  assert.match(await page.title(), /^Idle - VIREO /);
  assert.match(await page.locator("#tray-icon").getAttribute("href"), /tray-idle/);
  await page.locator("#log", { hasText: "Console test driver started." }).waitFor();
  await page.screenshot({ path: join(OUT, "main-view.png"), fullPage: true });
});

test("a user appears, is shown as text, cut to its column, and can be kicked", async () => {
  const [h] = await command("add bob Idle");
  const row = page.locator(`#userlist tr[data-handle="${h}"]`);
  await row.waitFor();
  assert.deepEqual(await row.locator("td").allTextContents(), [h.padStart(5, "0"), await row.locator("td").nth(1).textContent(), "bob", "Idle"]);
  await command("state " + h + " Download");
  await row.locator("td", { hasText: "Download" }).waitFor();
  assert.match(await page.title(), /^1 connection\(s\) - VIREO /);

  const [evil] = await command("add <img_src=x_onerror=alert(1)>" + "x".repeat(60) + " Idle");
  const evilRow = page.locator(`#userlist tr[data-handle="${evil}"]`);
  await evilRow.waitFor();
  assert.equal(await evilRow.locator("img").count(), 0, "names are text, never markup");
  const cell = (await evilRow.locator("td").nth(2).textContent()) ?? "";
  assert.ok(cell.endsWith("...") && cell.startsWith("<img_src"), "a long name is cut with ...: " + cell);
  await command("log <b>bold</b>");
  await page.locator("#log", { hasText: "<b>bold</b>" }).waitFor();
  assert.equal(await page.locator("#log b").count(), 0);
  await command("remove " + evil);

  await row.click();
  await page.click("#btn-kill");
  await page.locator("[data-dialog=kill]", { hasText: "Do you really want to kick this user off?" }).waitFor();
  await page.check("#kill-deny");
  await page.click("#kick");
  await row.waitFor({ state: "detached" });
  assert.deepEqual(await command("users"), ["0"]);
});

test("sorting by the clicked column keeps its order on updates", async () => {
  const a = (await command("add carol Upload"))[0];
  const b = (await command("add alice Idle"))[0];
  await page.locator(`#userlist tr[data-handle="${b}"]`).waitFor();
  await page.click("#userlist th:has-text('Name')");
  const names = () => page.locator("#userlist tbody tr td:nth-child(3)").allTextContents();
  assert.deepEqual(await names(), ["alice", "carol"]);
  await page.click("#userlist th:has-text('State')");
  assert.deepEqual(await names(), ["alice", "carol"]); // Idle < Upload
  await command(`state ${b} Zzz`);
  await page.locator(`#userlist tr[data-handle="${b}"] td`, { hasText: "Zzz" }).waitFor();
  assert.deepEqual(await names(), ["carol", "alice"]);
  await command("remove " + a);
  await command("remove " + b);
});

test("changing the port writes CK_PORT; an out-of-range port is refused", async () => {
  await page.fill("#port", "2121");
  const six = ["CK_PORT=2121", "CK_IPNAME=localhost", "CK_MAXUSERS=50", "CK_MAXANON=10", "CK_NOLOGIN=0", "CK_NOANON=1"];
  await until(() => existsSync(join(site, "RozEverar.ini")) && six.every((k) => ini().includes(k)), "all six IS_CONSOLE keys");
  await page.fill("#port", "70000");
  await page.locator("#attr-error").waitFor();
  await new Promise((r) => setTimeout(r, 600));
  assert.ok(ini().includes("CK_PORT=2121"));
  await page.fill("#port", "2121");
  await page.locator("#attr-error").waitFor({ state: "detached" });
});

test("going offline with users online asks first", async () => {
  await command("add dave Idle");
  await page.locator("#userlist td", { hasText: "dave" }).waitFor();
  await page.click("[data-tool='1095']");
  const q = page.locator("[data-dialog=question]");
  await q.locator("text=There are user(s) online. Do you want to shutdown anyway?").waitFor();
  await q.locator("button", { hasText: "No" }).click();
  assert.match(await page.title(), /connection/);
  await page.click("[data-tool='1095']");
  await q.locator("button", { hasText: "Yes" }).click();
  await page.waitForFunction(() => document.title.startsWith("OFFLINE - VIREO"));
  assert.match(await page.locator("#tray-icon").getAttribute("href"), /tray-offline/);
  await page.click("[data-tool='1095']"); // online again for the other tests
  await page.waitForFunction(() => document.title.startsWith("Idle - VIREO"));
});

test("the options sheet follows its enabling rules and OK writes the settings", async () => {
  await page.click(".menu-title:has-text('Setup')");
  await page.click("[data-cmd='32831']");
  const sheet = page.locator("[data-dialog=options]");
  await sheet.waitFor();
  const box = (key) => sheet.locator(`input[data-key="${key}"]`);
  assert.equal(await box("Go Online").isChecked(), false);
  assert.equal(await box("Minimize on startup").isDisabled(), true);
  assert.equal(await box("Protect Console").isDisabled(), true);
  await box("Go Online").check();
  assert.equal(await box("Minimize on startup").isDisabled(), false);
  assert.equal(await box("Protect Console").isDisabled(), true);
  await box("Minimize on startup").check();
  await box("Protect Console").check();
  await box("Go Online").uncheck();
  assert.equal(await box("Minimize on startup").isChecked(), false);
  assert.equal(await box("Protect Console").isChecked(), false);
  assert.equal(await box("Protect Console").isDisabled(), true);

  await sheet.locator("[role=tab]", { hasText: "Virtual File System Options" }).click();
  assert.equal(await box("VfSys Read Trough").isDisabled(), true);
  assert.equal(await box("Disable Recursive LIST").isDisabled(), true);
  await box("Disable Index").check();
  assert.equal(await box("Disable Visual File DL Counter").isDisabled(), true);
  assert.equal(await box("Disable Recursive LIST").isDisabled(), false);

  await sheet.locator("[role=tab]", { hasText: "SITE commands" }).click();
  await page.selectOption("#site-verbs", "KICK");
  assert.equal(await page.locator("#site-add").isDisabled(), true);
  await page.selectOption("#site-others", "User");
  await page.click("#site-add");
  assert.deepEqual(await page.locator("#site-authorized option").allTextContents(), ["Sysadmin", "User"]);
  assert.match(await page.inputValue("#site-help"), /KICK <user handle>/);
  await page.screenshot({ path: join(OUT, "options-sheet.png"), fullPage: true });

  await page.click("#options-ok");
  await sheet.waitFor({ state: "detached" });
  await until(() => ini().includes("Disable Index=1") && ini().includes("KICK=Sysadmin;User;"), "Options Tab and SITE");
  assert.ok(ini().includes("Protect Console=0"));
});

test("editing a system message writes its file", async () => {
  await page.click(".menu-title:has-text('View')");
  await page.click("[data-cmd='32821']");
  const dlg = page.locator("[data-dialog=messages]");
  await dlg.waitFor();
  const tabs = await dlg.locator("[role=tab]").allTextContents();
  assert.deepEqual(tabs.slice(0, 3), ["Default Directory Change Message", "After File Transfer Stats", "Welcome Before Login"]);
  await dlg.locator("[role=tab]", { hasText: "Welcome After Login" }).click();
  await page.locator("#message-file-name", { hasText: "sysmsg1.txt" }).waitFor();
  await page.fill("#message-file-text", "Welcome, [$user]!\n");
  await page.click("#messages-ok");
  await dlg.waitFor({ state: "detached" });
  assert.equal(readFileSync(join(site, "sysmsg1.txt"), "latin1"), "Welcome, [$user]!\n");
});

test("log options refuse a line limit outside 3 - 500", async () => {
  await page.click(".menu-title:has-text('Setup')");
  await page.click("[data-cmd='32780']");
  const dlg = page.locator("[data-dialog=logoptions]");
  await dlg.waitFor();
  await dlg.locator("input[data-key=LK_LOGLINES]").fill("501");
  await page.click("#logoptions-ok");
  await page.locator("[data-dialog=messagebox]", { hasText: "Please enter an integer between 3 and 500." }).waitFor();
  await page.click("[data-dialog=messagebox] button");
  await dlg.locator("input[data-key=LK_LOGLINES]").fill("40");
  await page.click("#logoptions-ok");
  await dlg.waitFor({ state: "detached" });
  await until(() => ini().includes("LK_LOGLINES=40"), "LK_LOGLINES=40");
});

test("the spy panel follows its user; a message goes to the selected user", async () => {
  const [h] = await command("add erin Idle");
  const row = page.locator(`#userlist tr[data-handle="${h}"]`);
  await row.click();
  await page.click("#btn-spy");
  const spy = page.locator("[data-dialog=spy]");
  await spy.locator(".dialog-title", { hasText: "erin" }).waitFor();
  for (const label of ["User", "VfSys", "DOS", "Command", "Idle time", "Pending Message(s)", "IP Number:", "IP Name:"])
    await spy.locator("th", { hasText: label }).first().waitFor();
  await command(`state ${h} Upload`);
  await spy.locator(".transfers li", { hasText: "Upload" }).waitFor();

  await row.click({ button: "right" });
  await page.locator("#context-menu button", { hasText: "Message..." }).click();
  await page.fill("#message-text", "<i>hello</i>");
  await page.click("#message-ok");
  await page.locator("[data-dialog=message]").waitFor({ state: "detached" });
  await command(`state ${h} Hold`); // the next refresh shows the queued message
  await spy.locator("tr", { hasText: "Pending Message(s)" }).locator("td", { hasText: /^1$/ }).waitFor();
  await spy.locator("button", { hasText: "Close" }).click();
  await spy.waitFor({ state: "detached" });
  await command("remove " + h);
});
