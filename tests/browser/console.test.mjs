// The console in headless Chromium: open the token address, watch users come
// and go, kick one, edit the System Attributes, go offline with the question,
// the options sheet's enabling rules and the System Messages editor, the
// layout at two screen sizes, a second tab, the keyboard, the log window
// under a reader, and the page when the server goes away.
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

let site, driver, url, browser, page;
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

// Starts the driver (on the address given, or a free port) and waits for its URL.
function startDriver(address) {
  driver = spawn(process.env.CONSOLE_DRIVER, address ? [site, address] : [site], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: driver.stdout });
  return new Promise((resolve, reject) => {
    driver.on("exit", () => reject(new Error("driver ended")));
    lines.on("line", (l) => {
      if (l.startsWith("URL ")) resolve(l.slice(4));
      else if (l.startsWith("ok")) waiting.shift()?.(l.split(" ").slice(1));
    });
  });
}

// The line windows' geometry and the page's overflow, measured in the page.
const layout = () => page.evaluate(() => {
  const box = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height }; };
  return {
    width: innerWidth, height: innerHeight,
    scrollWidth: document.documentElement.scrollWidth, scrollHeight: document.documentElement.scrollHeight,
    log: box("#log"), messages: box("#usermessages"), users: box(".userlist-box"),
  };
});

before(async () => {
  assert.ok(process.env.CHROMIUM && !process.env.CHROMIUM.endsWith("NOTFOUND"), "Debian's chromium is missing: run scripts/setup");
  site = mkdtempSync(join(tmpdir(), "vireo-console-"));
  url = await startDriver();
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM, headless: true });
  page = await (await browser.newContext({ viewport: { width: 1100, height: 800 } })).newPage();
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

  await sheet.locator("[role=tab]", { hasText: "TLS" }).click();
  const tls = (key) => sheet.locator(`input[data-tls="${key}"]`);
  assert.equal(await tls("Certificate").inputValue(), "vireo-cert.pem");
  await tls("Require Protected Data").check();
  await tls("Plain Allowed From").fill("127.0.0.0/8");
  await page.screenshot({ path: join(OUT, "options-tls.png"), fullPage: true });

  await page.click("#options-ok");
  await sheet.waitFor({ state: "detached" });
  await until(() => ini().includes("Disable Index=1") && ini().includes("KICK=Sysadmin;User;"), "Options Tab and SITE");
  assert.ok(ini().includes("Protect Console=0"));
  assert.ok(ini().includes("Require Protected Data=1") && ini().includes("Plain Allowed From=127.0.0.0/8"), ini());
});

test("the Network page refuses an inverted passive range and writes section Network", async () => {
  await page.click(".menu-title:has-text('Setup')");
  await page.click("[data-cmd='32831']");
  const sheet = page.locator("[data-dialog=options]");
  await sheet.locator("[role=tab]", { hasText: "Network" }).click();
  const field = (key) => sheet.locator(`input[data-key="${key}"]`);
  for (const key of ["Passive Ports", "Passive Address", "Proxy Protocol From", "Max Connections Per IP", "Max Connections Per IP Per Minute",
    "Ban Threshold", "Ban Window", "Ban Time", "Ban Loopback", "Keepalive", "Login Timeout", "Data Timeout", "Classic Reply Codes", "IPv6", "IO Threads"])
    assert.equal(await field(key).count(), 1, key);
  assert.equal(await field("Ban Window").inputValue(), "600");
  assert.equal(await field("Keepalive").isChecked(), true);
  await page.screenshot({ path: join(OUT, "options-network.png"), fullPage: true });
  await field("Passive Ports").fill("50100-50000");
  await page.click("#options-ok");
  await page.locator("[data-dialog=messagebox]", { hasText: "Passive Ports: The range \"50100-50000\" is inverted" }).waitFor();
  await page.click("[data-dialog=messagebox] button");
  assert.ok(!ini().includes("Passive Ports=50100"), "nothing written");
  await field("Passive Ports").fill("50000-50100");
  await field("Passive Address").fill("10.0.0.0/8=10.1.2.3; *=203.0.113.5");
  await field("Ban Threshold").fill("5");
  await field("Keepalive").uncheck();
  await page.click("#options-ok");
  await sheet.waitFor({ state: "detached" });
  await until(() => ["Passive Ports=50000-50100", "Passive Address=10.0.0.0/8=10.1.2.3; *=203.0.113.5", "Ban Threshold=5", "Keepalive=0", "Ban Window=600"]
    .every((k) => ini().includes(k)), "section Network");
});

test("a ban is listed with its end and can be lifted", async () => {
  await command("ban 203.0.113.5");
  await page.click(".menu-title:has-text('View')");
  await page.click("[data-cmd='bans']");
  const dlg = page.locator("[data-dialog=bans]");
  const row = dlg.locator("tr[data-address='203.0.113.5']");
  await row.waitFor();
  const cells = await row.locator("td").allTextContents();
  assert.deepEqual(cells.slice(0, 3), ["203.0.113.5", "3", "repeat 1"]);
  assert.match(cells[3], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.match(cells[4], /^1[45] min \d\d s$/);
  await page.screenshot({ path: join(OUT, "bans.png"), fullPage: true });
  await row.locator("button", { hasText: "Lift" }).click();
  await dlg.locator("#bans-none").waitFor();
  assert.deepEqual(await command("bans"), ["0"]);
  await dlg.locator("button", { hasText: "Close" }).click();
  await dlg.waitFor({ state: "detached" });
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
  const long = "erin_" + "z".repeat(120);
  const [h] = await command(`add ${long} Idle`);
  const row = page.locator(`#userlist tr[data-handle="${h}"]`);
  await row.click();
  const before = await layout();
  await page.click("#btn-spy");
  const spy = page.locator("[data-dialog=spy]");
  await spy.locator(".dialog-title", { hasText: "erin" }).waitFor();
  // The spy window floats over the page: nothing under it moves, and its long
  // title is cut inside its box.
  assert.deepEqual(await layout(), before);
  const title = await spy.locator(".dialog-title").evaluate((t) => {
    const d = t.closest(".dialog").getBoundingClientRect(), r = t.getBoundingClientRect();
    return { inside: r.left >= d.left && r.right <= d.right, cut: t.scrollWidth > t.clientWidth, onScreen: d.right <= innerWidth && d.left >= 0 };
  });
  assert.deepEqual(title, { inside: true, cut: true, onScreen: true });
  await page.screenshot({ path: join(OUT, "spy-window.png") });
  for (const label of ["User", "VfSys", "DOS", "Command", "Idle time", "Pending Message(s)", "IP Number:", "IP Name:", "Control connection", "Data connection"])
    await spy.locator("th", { hasText: label }).first().waitFor();
  await command(`state ${h} Upload`);
  await spy.locator(".transfers li", { hasText: "Upload" }).waitFor();
  // The longest address text is shown whole, never cut.
  const six = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  await command(`peer ${h} ${six}`);
  const ip = spy.locator("tr", { hasText: "IP Number:" }).locator("td", { hasText: six });
  await ip.waitFor();
  assert.equal(await ip.evaluate((td) => td.scrollWidth > td.clientWidth), false);
  await spy.screenshot({ path: join(OUT, "spy-window-ipv6.png") });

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

test("the main window fits 1280x800 and 1920x1080 with long lines, many users and a second tab", async () => {
  const path = "c:\\" + Array.from({ length: 30 }, (_, i) => "very_long_directory_name_" + i).join("\\");
  for (let i = 0; i < 40; i++) await command(`add user_with_a_rather_long_name_${i}@example.org Idle`);
  for (let i = 0; i < 30; i++) await command(`log 00001 user_${i} cntr RETR ${path}\\file_${i}.txt`);
  for (let i = 0; i < 10; i++) await command(`usermsg 00001 user_${i}: please look at ${path}`);
  await page.locator("#usermessages", { hasText: "user_9:" }).waitFor();

  const second = await page.context().newPage();
  await second.goto(url); // the same browser opens the address again
  await second.locator("#status", { hasText: "ONLINE" }).waitFor();
  assert.equal(await page.locator("#lost-log").count(), 0, "no warning while no log line is lost");
  await command("lost 12"); // the warning takes its place in the displays row
  for (const p of [page, second]) {
    const lost = p.locator(".displays #lost-log");
    await lost.waitFor();
    assert.equal(await lost.textContent(), "12 log lines lost");
    assert.equal(await lost.evaluate((e) => getComputedStyle(e).color), "rgb(170, 0, 0)", "shown as a warning");
  }
  for (const [width, height] of [[1280, 800], [1920, 1080]]) {
    for (const p of [page, second]) await p.setViewportSize({ width, height });
    const l = await layout();
    assert.ok(l.scrollWidth <= width, `no sideways scrolling at ${width}: ${l.scrollWidth}`);
    assert.ok(l.scrollHeight <= height, `no scrolling at ${width}x${height}: ${l.scrollHeight}`);
    for (const pane of [l.log, l.messages]) {
      assert.ok(pane.left >= 0 && pane.right <= width && pane.bottom <= height && pane.height >= 120, JSON.stringify(pane));
    }
    assert.ok(l.messages.left >= l.log.right, "the panes share the width");
    assert.ok(Math.abs(l.log.width - l.messages.width) < 2, "equally");
    assert.ok(l.log.bottom >= height - 12, `the window uses the height: ${l.log.bottom} of ${height}`);
    assert.ok(l.users.height >= height * 0.25, `the user list uses its height: ${l.users.height}`);
    await page.screenshot({ path: join(OUT, `main-${width}x${height}.png`) });
    await second.screenshot({ path: join(OUT, `main-${width}x${height}-second-tab.png`) });
  }
  await page.setViewportSize({ width: 1100, height: 800 });
  await command("lost 0");
  await page.locator("#lost-log").waitFor({ state: "detached" });

  // Both tabs keep working: the first one's command still passes the CSRF check.
  await page.uncheck("#noanon");
  await until(() => ini().includes("CK_NOANON=0"), "CK_NOANON=0 from the first tab");
  await second.locator("#noanon:not(:checked)").waitFor();
  await second.check("#noanon");
  await until(() => ini().includes("CK_NOANON=1"), "CK_NOANON=1 from the second tab");
  await page.locator("#noanon:checked").waitFor();
  assert.equal(await page.locator("[data-dialog=messagebox]").count(), 0);
  await second.close();
  for (const h of (await page.locator("#userlist tr[data-handle]").evaluateAll((rows) => rows.map((r) => r.dataset.handle)))) await command("remove " + h);
});

test("the log window keeps a reader's place while new lines arrive", async () => {
  for (let i = 0; i < 35; i++) await command(`log reader line ${i}`);
  await page.locator("#log", { hasText: "reader line 34" }).waitFor();
  const firstShown = () => page.evaluate(() => {
    const log = document.querySelector("#log");
    const top = log.getBoundingClientRect().top + log.clientTop;
    return [...log.children].find((c) => c.getBoundingClientRect().bottom > top + 1)?.textContent;
  });
  await page.evaluate(() => { document.querySelector("#log").scrollTop = 150; });
  await page.waitForFunction(() => document.querySelector("#log").scrollTop > 0);
  const reading = await firstShown();
  for (let i = 0; i < 3; i++) await command(`log newer line ${i}`);
  await page.locator("#log", { hasText: "newer line 2" }).waitFor();
  assert.equal(await firstShown(), reading);
  // At the top (the newest line) the window shows each new line.
  await page.evaluate(() => { document.querySelector("#log").scrollTop = 0; });
  await command("log newest line");
  await page.locator("#log", { hasText: "newest line" }).waitFor();
  assert.match(await firstShown(), /newest line$/);
});

test("the macro list opens over System Messages at its top and returns to the unsaved text", async () => {
  await page.click(".menu-title:has-text('View')");
  await page.click("[data-cmd='32821']");
  const dlg = page.locator("[data-dialog=messages]");
  await dlg.waitFor();
  await page.fill("#message-file-text", "text not saved yet");
  await page.click("#messages-macros");
  const macros = page.locator("[data-dialog=macros]");
  await macros.locator("textarea").waitFor();
  // The dialog places the caret once it has been shown: wait for its focus.
  await page.waitForFunction(() => document.activeElement?.matches("[data-dialog=macros] textarea"));
  assert.deepEqual(await macros.locator("textarea").evaluate((t) => [t.scrollTop, t.selectionStart, t.value.startsWith("[$user]")]), [0, 0, true]);
  await page.screenshot({ path: join(OUT, "macros-over-messages.png") });
  await page.keyboard.press("Escape");
  await macros.waitFor({ state: "detached" });
  assert.equal(await page.inputValue("#message-file-text"), "text not saved yet");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "messages-macros");
  await page.keyboard.press("Escape"); // Cancel
  await dlg.waitFor({ state: "detached" });
});

test("dialogs work from the keyboard: Tab stays inside, Escape cancels, Enter is the default, Alt+letter the access key", async () => {
  const [h] = await command("add frank Idle");
  await page.click(`#userlist tr[data-handle="${h}"]`);
  await page.keyboard.press("Alt+K"); // &Kill
  const kill = page.locator("[data-dialog=kill]");
  await kill.waitFor();
  for (const key of ["Tab", "Tab", "Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
    await page.keyboard.press(key);
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest("[data-dialog=kill]")), "focus left the dialog after " + key);
  }
  await page.keyboard.press("Alt+D"); // &Deny this user ...
  assert.equal(await page.isChecked("#kill-deny"), true);
  await page.keyboard.press("Escape");
  await kill.waitFor({ state: "detached" });
  assert.deepEqual(await command("users"), ["1"], "Escape is Cancel: nobody was kicked");

  // A menu by its access key, an item by its letter.
  await page.keyboard.press("Alt+I"); // V&iew
  await page.keyboard.press("c"); // Ma&cros... (and &Clear Log Window: the first press picks the first)
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.cmd), "32773");
  await page.keyboard.press("Enter");
  await page.locator("[data-dialog=macros]").waitFor();
  await page.keyboard.press("Enter"); // Close, the default button
  await page.locator("[data-dialog=macros]").waitFor({ state: "detached" });

  // Enter in a field is the default button (OK).
  await page.click(".menu-title:has-text('Setup')");
  await page.click("[data-cmd='32780']");
  const log = page.locator("[data-dialog=logoptions]");
  await log.locator("input[data-key=LK_LOGLINES]").fill("45");
  await log.locator("input[data-key=LK_LOGLINES]").press("Enter");
  await log.waitFor({ state: "detached" });
  await until(() => ini().includes("LK_LOGLINES=45"), "LK_LOGLINES=45");
  await command("remove " + h);
});

test("the console login is submitted with Enter", async () => {
  await command("protect 1");
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  const guest = await context.newPage();
  await guest.goto(url);
  const login = guest.locator("[data-dialog=login]");
  await login.waitFor();
  assert.equal(await guest.evaluate(() => document.activeElement?.id), "login-user");
  await guest.keyboard.type("root");
  await guest.keyboard.press("Tab");
  await guest.keyboard.type("secret");
  await guest.keyboard.press("Enter");
  await login.waitFor({ state: "detached" });
  await guest.locator("#status", { hasText: "ONLINE" }).waitFor();
  await context.close();
  await command("protect 0");
});

test("when the server goes away the page shows it; after a restart it says the session ended", async () => {
  await page.locator("#status", { hasText: "ONLINE" }).waitFor();
  const address = new URL(url).host;
  const old = driver;
  old.kill("SIGKILL");
  await new Promise((r) => old.on("exit", r));
  await page.locator("#link-down").waitFor();
  await page.locator("#last-update", { hasText: /Last update \d\d:\d\d:\d\d/ }).waitFor();
  assert.equal(await page.locator(".console.stale").count(), 1);
  await page.waitForFunction(() => document.title.startsWith("Disconnected - "));
  assert.equal(await page.locator(".displays").evaluate((d) => getComputedStyle(d).opacity), "0.45");
  await page.screenshot({ path: join(OUT, "server-gone.png") });

  url = await startDriver(address); // a new run: the old session is unknown to it
  await page.locator("#ended", { hasText: "This console session has ended" }).waitFor({ timeout: 15000 });
  await page.locator("#reload").waitFor();
  await page.screenshot({ path: join(OUT, "session-ended.png") });
  await page.goto(url); // the new address opens the console again
  await page.locator("#status", { hasText: "ONLINE" }).waitFor();
});
