// The account window, the examiner and the reports in headless Chromium
// against the real server: a user added with a password and a root entry
// logs in with Python's ftplib and downloads; the examiner's permission
// change shows in the LIST line; disabling the account refuses the login, and so does
// requiring TLS; an
// emptied or wrong counter is refused by name; a statistics report opens as
// text; the new user is in the database.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const require = createRequire(join(process.env.WEB_DIR ?? "web", "package.json"));
const { chromium } = require("playwright-core");
const OUT = process.env.TEST_OUTPUT ?? join(tmpdir(), "vireo-browser-output");
mkdirSync(OUT, { recursive: true });

let base, site, ftpDir, server, browser, page, ftpPort;

const freePort = () => new Promise((resolve) => {
  const s = createServer();
  s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const dos = (posix) => "c:" + posix.replaceAll("/", "\\");

// One ftplib session: login, then LIST and RETR of hello.txt. Prints JSON.
function ftp(user, password) {
  const script = `
import ftplib, json, sys
out = {}
try:
    f = ftplib.FTP()
    f.connect("127.0.0.1", ${ftpPort}, timeout=10)
    f.login(sys.argv[1], sys.argv[2])
    lines = []
    f.retrlines("LIST", lines.append)
    out["list"] = lines
    data = []
    f.retrbinary("RETR hello.txt", data.append)
    out["file"] = b"".join(data).decode()
    f.quit()
except ftplib.all_errors as e:
    out["error"] = str(e)
print(json.dumps(out))
`;
  const r = spawnSync("python3", ["-c", script, user, password], { encoding: "utf8", timeout: 20000 });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// Whether this build's server already logs users in (it answers USER).
let ftpLogins;
function loginsServed() {
  ftpLogins ??= !(ftp("nobody", "x").error ?? "").startsWith("502");
  return ftpLogins;
}
const NO_LOGIN = "the FTP login commands are not part of this build";
// The index line of a top-level name; undefined until the flush has written the file.
const indexLine = (name) => {
  const file = join(site, ".Index.root.txt");
  if (!existsSync(file)) return undefined;
  return readFileSync(file, "latin1").split("\r\n").find((l) => l.includes("\x01" + name + "\x01"));
};

// Runs a menu command by its id through the menu bar.
async function menu(id) {
  const titles = page.locator(".menubar .menu-title");
  for (let i = 0; i < (await titles.count()); i++) {
    await titles.nth(i).click();
    const item = page.locator(`.menu-items [data-cmd="${id}"]`);
    if (await item.count()) return item.click();
    await titles.nth(i).click();
  }
  assert.fail("no menu command " + id);
}

before(async () => {
  assert.ok(process.env.CHROMIUM && !process.env.CHROMIUM.endsWith("NOTFOUND"), "Debian's chromium is missing: run scripts/setup");
  base = mkdtempSync(join(tmpdir(), "vireo-accounts-"));
  site = join(base, "site");
  ftpDir = join(base, "ftp");
  mkdirSync(site);
  mkdirSync(ftpDir);
  writeFileSync(join(ftpDir, "hello.txt"), "hello from vireo\n");
  ftpPort = await freePort();
  const consolePort = await freePort();
  writeFileSync(join(site, "RozEverar.ini"), [
    "[Options Tab]", "Go Online=1", "Autostart VfSys=1", `VfSys Path=${dos(ftpDir)}`, "Advanced mode=1", "Show Startup Banner=0",
    "[IS_CONSOLE]", `CK_PORT=${ftpPort}`, "CK_IPNAME=localhost",
    ...(process.getuid?.() === 0 ? ["[Service]", "Allow Root=1"] : []), "",
  ].join("\r\n"));
  server = spawn(process.env.VIREO_BIN, ["--workdir", site, "--console", `127.0.0.1:${consolePort}`], { stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    server.on("exit", (code) => reject(new Error("vireo ended with " + code)));
    createInterface({ input: server.stdout }).on("line", (l) => { if (l.startsWith("Console: ")) resolve(l.slice(9)); });
  });
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM, headless: true });
  page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  page.setDefaultTimeout(15000); // a loaded machine hashes passwords slowly
  page.on("pageerror", (e) => console.error("page error:", e));
  await page.goto(url);
  await page.locator("#status", { hasText: "ONLINE" }).waitFor();
});

after(async () => {
  await browser?.close();
  server?.kill("SIGTERM");
  if (base) rmSync(base, { recursive: true, force: true });
});

const dlg = (id) => page.locator(`[data-dialog=${id}]`);
const tri = async (sel, want) => {
  for (let i = 0; i < 3 && (await page.getAttribute(sel, "data-tri")) !== String(want); i++) {
    const before = await page.getAttribute(sel, "data-tri");
    await page.click(sel);
    await page.waitForFunction(([s, b]) => document.querySelector(s)?.getAttribute("data-tri") !== b, [sel, before]);
  }
  assert.equal(await page.getAttribute(sel, "data-tri"), String(want), sel);
};

test("a user added with a password and a root entry logs in and downloads", async (t) => {
  await menu("32817");
  await dlg("accounts").waitFor();
  await page.click("#acc-add");
  await dlg("newname").locator("text=New name").waitFor();
  await page.screenshot({ path: join(OUT, "account-new-name.png") });
  await page.fill("#newname-text", "dave");
  await page.click("#newname-ok");
  await dlg("password").waitFor();
  await page.fill("#password-new", "Secret1");
  await page.fill("#password-verify", "Secret2");
  await page.click("#password-ok");
  await dlg("messagebox").locator("text=Password mismatch. Please try again.").waitFor();
  await dlg("messagebox").locator("button").click();
  await page.fill("#password-verify", "Secret1");
  await page.screenshot({ path: join(OUT, "account-password.png") });
  await page.click("#password-ok");
  await dlg("password").waitFor({ state: "detached" });
  await dlg("accounts").locator(".dialog-title", { hasText: "User maintenance - dave" }).waitFor();
  await page.screenshot({ path: join(OUT, "account-security.png") });

  await page.click('button[role=tab][data-page="File Access"]');
  await page.click("#fa-add");
  await dlg("dirpicker").waitFor();
  await page.screenshot({ path: join(OUT, "account-select-directory.png") });
  assert.equal(await page.inputValue("#dir-path"), "\\");
  await page.click("#dir-ok");
  await page.locator('#fa-paths option[value="\\\\"]').waitFor();
  await page.selectOption("#fa-paths", "\\");
  await page.check("#fa-root");
  await page.waitForFunction(() => document.querySelector("#fa-recursive")?.checked);
  // A new entry leaves every permission undefined: one click grants it.
  for (const box of ["#fa-read", "#fa-list"]) {
    assert.equal(await page.getAttribute(box, "data-tri"), "2", box);
    await page.click(box);
    await page.waitForFunction((b) => document.querySelector(b)?.getAttribute("data-tri") === "1", box);
  }
  await tri("#fa-write", 0);
  await tri("#fa-write", 2); // set -> clear -> undefined again
  const ids = await page.evaluate(() => [...document.querySelectorAll("[id]")].map((e) => e.id));
  assert.deepEqual(ids.filter((id, i) => ids.indexOf(id) !== i), [], "every element id is used once");
  await page.screenshot({ path: join(OUT, "account-file-access.png") });
  await page.click("button[role=tab][data-page=History]");
  await page.screenshot({ path: join(OUT, "account-history.png") });
  await page.click("#acc-ok");
  await dlg("accounts").waitFor({ state: "detached" });

  if (!loginsServed()) return t.skip(NO_LOGIN);
  const r = ftp("dave", "Secret1");
  assert.equal(r.error, undefined, JSON.stringify(r));
  assert.equal(r.file, "hello from vireo\n");
  assert.ok(r.list.some((l) => l.endsWith("hello.txt")), JSON.stringify(r.list));
});

test("the examiner's permission change reaches the index file and the LIST line", async () => {
  const listed = () => (loginsServed() ? ftp("dave", "Secret1").list.find((l) => l.endsWith("hello.txt")) : null);
  const before = listed();
  await menu("1130");
  await dlg("examiner").waitFor();
  await page.click('[data-item="VfSys-->Root"] .twist');
  await page.click('[data-item="hello.txt"] .label');
  await page.waitForFunction(() => document.querySelector("#ex-realpath")?.value.endsWith("hello.txt"));
  const box = page.locator('input[data-bit="2"]'); // All, Write
  const was = await box.isChecked();
  await box.click();
  await page.waitForFunction((w) => document.querySelector('input[data-bit="2"]')?.checked !== w, was);
  await page.click('[data-item="VfSys-->Root"] .label');
  await page.locator("#ex-flush", { hasText: "Marked for Flush." }).waitFor();
  await page.screenshot({ path: join(OUT, "examiner.png") });
  // While it is examined the file system is neither restarted nor stopped.
  await page.click("#examiner-close");
  await dlg("examiner").waitFor({ state: "detached" });
  await menu("32830");
  await dlg("messagebox").locator("text=The virtual file system has been written to its index files.").waitFor();
  await dlg("messagebox").locator("button").click();
  const mode = was ? " 0664 " : " 0666 ";
  const end = Date.now() + 5000;
  while (!indexLine("hello.txt")?.includes(mode) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  assert.ok(indexLine("hello.txt")?.includes(mode), indexLine("hello.txt"));
  if (before) {
    const after = listed();
    assert.equal(after.slice(0, 10), before.slice(0, 8) + (was ? "-" : "w") + before[9]);
  }
});

test("a disabled account is refused at login", async (t) => {
  await menu("32817");
  await dlg("accounts").waitFor();
  await page.selectOption("#acc-names", "dave");
  await dlg("accounts").locator(".dialog-title", { hasText: "User maintenance - dave" }).waitFor();
  // Escape closes the kind tab's popup menu first, then cancels the window.
  await dlg("accounts").locator(".tabs").first().click({ button: "right" });
  await page.locator('[data-cmd="acc-add"]').waitFor();
  await page.keyboard.press("Escape");
  await page.locator('[data-cmd="acc-add"]').waitFor({ state: "detached" });
  assert.equal(await dlg("accounts").count(), 1);
  await tri("#acc-disable", 1);
  await page.click("#acc-ok");
  await dlg("accounts").waitFor({ state: "detached" });
  if (!loginsServed()) return t.skip(NO_LOGIN);
  const r = ftp("dave", "Secret1");
  // A disabled account is refused at USER with the usergroup text.
  assert.match(r.error ?? "", /^421- No logins allowed for your usergroup\./, JSON.stringify(r));
});

test("an account that requires TLS is refused in the clear at USER", async (t) => {
  await menu("32817");
  await dlg("accounts").waitFor();
  await page.selectOption("#acc-names", "dave");
  await dlg("accounts").locator(".dialog-title", { hasText: "User maintenance - dave" }).waitFor();
  await page.click("button[role=tab][data-page=Security]");
  assert.equal(await page.getAttribute("#acc-requireprot", "data-tri"), "2");
  await tri("#acc-requiretls", 1);
  await page.click("#acc-ok");
  await dlg("accounts").waitFor({ state: "detached" });
  if (!loginsServed()) return t.skip(NO_LOGIN);
  const r = ftp("dave", "Secret1");
  assert.match(r.error ?? "", /^530 TLS required: use AUTH TLS before logging in\./, JSON.stringify(r));
});

test("an emptied or wrong counter is refused by name and the stored count stays", async () => {
  const openHistory = async () => {
    await menu("32817");
    await dlg("accounts").waitFor();
    await page.selectOption("#acc-names", "dave");
    await dlg("accounts").locator(".dialog-title", { hasText: "User maintenance - dave" }).waitFor();
    await page.click("button[role=tab][data-page=History]");
    return page.locator("[data-counter=logins]");
  };
  const logins = await openHistory();
  const stored = await logins.inputValue();
  for (const typed of ["", "abc", "99999999999"]) {
    await logins.fill(typed);
    await page.click("#acc-ok");
    await dlg("messagebox").getByText(/^Logins: Please enter an integer between 0 and \d+\.$/).waitFor();
    await dlg("messagebox").locator("button").click();
    assert.equal(await dlg("accounts").count(), 1, "the window stays open: " + JSON.stringify(typed));
  }
  await page.click("#acc-cancel");
  await dlg("accounts").waitFor({ state: "detached" });
  assert.equal(await (await openHistory()).inputValue(), stored);
  await page.click("#acc-cancel");
  await dlg("accounts").waitFor({ state: "detached" });
});

test("a statistics report and an account report open as text", async () => {
  await menu("32805");
  await dlg("statreport").waitFor();
  await page.screenshot({ path: join(OUT, "statistics-dialog.png") });
  const [popup] = await Promise.all([page.waitForEvent("popup"), page.click("#stat-ok")]);
  await popup.waitForLoadState();
  const text = await popup.locator("body").textContent();
  assert.match(text, /STATISTICS REPORT {2}Timeframe 1 week\./);
  await popup.screenshot({ path: join(OUT, "statistics-report.png") });
  await popup.close();

  const [access] = await Promise.all([page.waitForEvent("popup"), menu("32793")]);
  await access.waitForLoadState();
  assert.match(await access.locator("body").textContent(), /^User {12}/);
  assert.match(await access.locator("body").textContent(), /dave/);
  await access.close();
});

test("the new user is in the database", async () => {
  server.kill("SIGTERM");
  await new Promise((r) => server.on("exit", r));
  const r = spawnSync(process.env.VIREO_BIN, ["--workdir", site, "accounts", "export"], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  const db = JSON.parse(r.stdout);
  const dave = db.users.find((u) => u.name === "dave");
  assert.ok(dave, r.stdout);
  assert.equal(dave.loginDisabled, true);
  assert.equal(dave.requireTls, true);
  assert.equal(dave.requireProtectedData, null);
  assert.ok(dave.paths.some((p) => p.root && p.read === true && p.list === true), JSON.stringify(dave.paths));
});
