// End-to-end tests of the web client in Debian's chromium, driven by
// playwright-core, against the real zrs-manage and the simulated guard.
//
// Environment:
//   ZRS_MANAGE_BIN  the service binary
//   ZR_CMD_BIN      the simulated command tool (zr-cmd)
//   ZRS_BIN         the simulated guard program (zrs)
//   ZRS_STAGE_DB    `<program> <conf-dir> <password>` creates users.db with admin
//   FRONTEND_DIST   the built web client (frontend/dist)
//   E2E_ARTIFACTS   where screenshots and logs go (default /tmp/zrs-e2e-artifacts)
//   CHROMIUM        the browser (default /usr/bin/chromium)
//
// The suite stages its own sandbox in a temporary directory: a working
// directory with app/script/zr-cmd and frontend/dist (both symlinks), a
// configuration directory with users.db, a simulator home seeded with
// devices, rules, registration servers and log lines, and a PATH whose first
// entry holds the simulator's zrs. It starts the guard, then the service on a
// free loopback port, waits for /__health, runs the flows one after another
// in one browser page, and prints "N passed, M failed" as its last line.

import { spawn, spawnSync } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'

// playwright-core comes from tests/e2e/node_modules (`npm ci` in tests/e2e).
let chromium
try {
  ;({ chromium } = await import('playwright-core'))
} catch (e) {
  console.log(`FAIL - setup\n       cannot load playwright-core (run \`npm ci\` in tests/e2e): ${e.message}`)
  console.log('0 passed, 1 failed')
  process.exit(1)
}

const ARTIFACTS = process.env.E2E_ARTIFACTS || '/tmp/zrs-e2e-artifacts'
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium'
const PASSWORD = 'E2e-start-1'
const NEW_PASSWORD = 'E2e-changed-2'
const SWITCH_TIMEOUT = 60_000

const results = []
let cleanup_steps = []

function need_env(name) {
  const v = process.env[name]
  if (!v) throw new Error(`environment variable ${name} is not set`)
  if (!fs.existsSync(v)) throw new Error(`${name}=${v} does not exist`)
  return path.resolve(v)
}

function free_port() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.unref()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function poll(what, fn, timeout_ms = 20_000, every_ms = 200) {
  const until = Date.now() + timeout_ms
  let last
  while (Date.now() < until) {
    try {
      const v = await fn()
      if (v) return v
    } catch (e) {
      last = e
    }
    await sleep(every_ms)
  }
  throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`)
}

function expect(cond, message) {
  if (!cond) throw new Error(message)
}
function expect_eq(actual, expected, what) {
  const a = JSON.stringify(actual)
  const e = JSON.stringify(expected)
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`)
}

// ---------------------------------------------------------------- staging

function stage() {
  const bins = {
    manage: need_env('ZRS_MANAGE_BIN'),
    zr_cmd: need_env('ZR_CMD_BIN'),
    zrs: need_env('ZRS_BIN'),
    stage_db: need_env('ZRS_STAGE_DB'),
    dist: need_env('FRONTEND_DIST'),
  }
  expect(fs.existsSync(path.join(bins.dist, 'index.html')), `${bins.dist} has no index.html`)
  expect(fs.existsSync(CHROMIUM), `no browser at ${CHROMIUM} (apt-get install chromium)`)

  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zrs-e2e-'))
  const work = path.join(root, 'work')
  const conf = path.join(root, 'conf')
  const home = path.join(root, 'sim')
  const bin = path.join(root, 'bin')
  for (const d of [path.join(work, 'app', 'script'), path.join(work, 'frontend'), conf, home, bin]) {
    fs.mkdirSync(d, { recursive: true })
  }
  fs.symlinkSync(bins.zr_cmd, path.join(work, 'app', 'script', 'zr-cmd'))
  fs.symlinkSync(bins.dist, path.join(work, 'frontend', 'dist'))
  fs.symlinkSync(bins.zrs, path.join(bin, 'zrs'))

  const env = {
    PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`,
    HOME: root,
    LANG: 'C.UTF-8',
    TZ: process.env.TZ || 'UTC',
    ZR_SIM_HOME: home,
  }
  const run = (file, args) => {
    const r = spawnSync(file, args, { env, encoding: 'utf8', timeout: 60_000 })
    if (r.status !== 0) throw new Error(`${path.basename(file)} ${args[0] ?? ''} failed (${r.status}): ${r.stderr}`)
    return r
  }
  run(bins.stage_db, [conf, PASSWORD])
  run(bins.zr_cmd, ['seed', '--devices', '40', '--rules', '5', '--centers', '3', '--log-lines', '2000'])
  return { root, work, conf, home, bin, env, bins }
}

function start_guard(sb) {
  const r = spawnSync('zrs', [], { env: sb.env, encoding: 'utf8', timeout: 30_000, cwd: sb.root })
  if (r.status !== 0) throw new Error(`zrs failed to start the guard (${r.status}): ${r.stderr}`)
}

function stop_guard(sb) {
  spawnSync('zrs', ['--quit'], { env: sb.env, encoding: 'utf8', timeout: 30_000, cwd: sb.root })
}

async function start_service(sb) {
  const port = await free_port()
  const out = fs.openSync(path.join(ARTIFACTS, 'zrs-manage.stdout.log'), 'w')
  const err = fs.openSync(path.join(ARTIFACTS, 'zrs-manage.stderr.log'), 'w')
  const child = spawn(sb.bins.manage, ['--host', '127.0.0.1', '--port', String(port), '--conf', sb.conf], {
    cwd: sb.work,
    env: sb.env,
    stdio: ['ignore', out, err],
  })
  let exited = null
  child.on('exit', (code, signal) => (exited = { code, signal }))
  const base = `http://127.0.0.1:${port}`
  await poll('/__health', async () => {
    if (exited) throw new Error(`zrs-manage exited early: ${JSON.stringify(exited)}`)
    const r = await fetch(base + '/__health')
    return r.status === 200
  })
  return { child, base, port }
}

// A small API client for checking what the pages did.
function api(base) {
  let token = ''
  async function call(method, p, body) {
    const init = { method, headers: {} }
    if (token) init.headers.Authorization = 'Bearer ' + token
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json'
      init.body = JSON.stringify(body)
    }
    const r = await fetch(base + p, init)
    const text = await r.text()
    let json = null
    try {
      json = JSON.parse(text)
    } catch {
      json = null
    }
    return { status: r.status, json, text }
  }
  return {
    call,
    async login(password) {
      const { createHash } = await import('node:crypto')
      const digest = createHash('md5').update(password + '@tivkar', 'utf8').digest('hex')
      const r = await call('POST', '/api/login', { username: 'admin', password: digest })
      if (r.status !== 200) throw new Error(`API login failed: ${r.text}`)
      token = r.json.token
    },
    get: (p) => call('GET', p),
  }
}

// ---------------------------------------------------------------- browser helpers

function watch_console(page) {
  const problems = []
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message))
  page.on('console', (m) => {
    if (m.type() !== 'error' && m.type() !== 'warning') return
    const text = m.text()
    // The browser's own notice for an HTTP error status: the console
    // reports refused API calls (401, 403, 500 answers) this way.
    if (/Failed to load resource: the server responded with a status of/.test(text)) return
    problems.push(`${m.type()}: ${text}`)
  })
  return problems
}

async function shot(page, name) {
  await page.waitForTimeout(300) // let transitions settle before the picture
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true })
}

async function expect_message(page, text, timeout = 30_000) {
  await page.locator('.el-message', { hasText: text }).first().waitFor({ state: 'visible', timeout })
}

async function close_messages(page) {
  await page.evaluate(() => document.querySelectorAll('.el-message').forEach((m) => m.remove()))
}

async function choose(page, select_selector, option_text) {
  await page.locator(select_selector).click()
  const option = page.locator('.el-select-dropdown__item:visible', { hasText: option_text }).first()
  await option.waitFor({ state: 'visible', timeout: 5000 })
  await option.click()
}

async function confirm_box(page) {
  const box = page.locator('.el-message-box')
  await box.waitFor({ state: 'visible', timeout: 5000 })
  await box.locator('.el-message-box__btns button').last().click()
  await box.waitFor({ state: 'hidden', timeout: 5000 })
}

// Element Plus puts an el-input's attributes on the <input> itself; other
// components keep them on their root. This finds the text field either way.
function field(page, selector) {
  return page.locator(`input${selector}, textarea${selector}, ${selector} input`).first()
}

async function fill(page, selector, value) {
  await field(page, selector).fill(value)
}

async function goto_page(page, name) {
  await page.locator(`.aside [data-nav="${name}"]`).click()
  await page.locator(`[data-page="${name}"]`).waitFor({ state: 'visible', timeout: 30_000 })
}

async function pagination_total(page) {
  const text = await page.locator('.el-pagination__total').first().textContent()
  return Number((text || '').replace(/\D+/g, ''))
}

async function wait_loaded(page) {
  await page.waitForFunction(() => !document.querySelector('.main .el-loading-mask'), null, { timeout: 20_000 })
}

// ---------------------------------------------------------------- the flows

function flows(ctx) {
  const { page, check } = ctx
  return [
    [
      'sign in: wrong password refused, right one accepted, token in sessionStorage only',
      async () => {
        await page.goto(ctx.base + '/web/')
        await page.locator('[data-test=login-submit]').waitFor()
        expect(page.url().endsWith('/web/login'), `unsigned visit lands on /web/login, got ${page.url()}`)
        await shot(page, 'login')
        await page.locator('#login-user').fill('admin')
        await page.locator('#login-pass').fill('wrong-password')
        await page.keyboard.press('Enter')
        await page.locator('[data-test=login-error]', { hasText: '用户名或密码错误' }).waitFor({ timeout: 30_000 })
        await page.locator('#login-pass').fill(PASSWORD)
        await page.locator('[data-test=login-submit]').click()
        await page.locator('[data-page=overview]').waitFor({ timeout: 30_000 })
        const stored = await page.evaluate(() => ({
          session: Object.keys(sessionStorage).filter((k) => sessionStorage.getItem(k).split('.').length === 3),
          local: Object.values(localStorage).filter((v) => v.split('.').length === 3),
        }))
        expect(stored.session.length === 1, 'token kept in sessionStorage')
        expect(stored.local.length === 0, 'no token in localStorage')
      },
    ],
    [
      'overview: settings shown, rename, renewal mode and registration policy',
      async () => {
        await page.locator('[data-test=guard-state]', { hasText: '运行中' }).waitFor({ timeout: 20_000 })
        await wait_loaded(page)
        const basic = (await check.get('/api/server')).json.basic
        await page.locator('[data-test=server-name]', { hasText: basic.ServerName }).waitFor()
        expect((await page.locator('[data-test=auth-code]').textContent()).trim() === basic.AuthCode, 'registration code shown')
        await page.locator('[data-page=overview] canvas').first().waitFor()
        await shot(page, 'overview')

        await page.locator('[data-test=edit-name]').click()
        await fill(page, '[data-test=name-input]', 'e2e-guard')
        await page.locator('[data-test=name-save]').click()
        await expect_message(page, '编辑成功！')
        await page.locator('[data-test=server-name]', { hasText: 'e2e-guard' }).waitFor()
        expect_eq((await check.get('/api/server')).json.basic.ServerName, 'e2e-guard', 'name after rename')

        await page.locator('[data-test=edit-renewal]').click()
        await page.locator('.el-dialog .el-radio', { hasText: '定时更新' }).click()
        await fill(page, '[data-test=minute-input]', '15')
        await page.locator('[data-test=renew-save]').click()
        await expect_message(page, '设置成功！')
        await page.locator('[data-test=renewal]', { hasText: '每隔 15 分钟更新' }).waitFor()
        expect_eq((await check.get('/api/server')).json.basic.IntervalTm, 15, 'renewal interval')

        await close_messages(page)
        await page.locator('[data-test=edit-policy]').click()
        await page.locator('.el-dialog .el-radio', { hasText: '仅限10位设备码' }).click()
        await page.locator('[data-test=policy-save]').click()
        await expect_message(page, '设置成功！')
        await page.locator('[data-test=policy]', { hasText: '仅限10位设备码' }).waitFor()
        expect_eq((await check.get('/api/server')).json.basic.ServerRegisterService, 'uniq-pass', 'policy unique-code')

        await close_messages(page)
        await page.locator('[data-test=edit-policy]').click()
        await page.locator('.el-dialog .el-radio', { hasText: '开放注册' }).click()
        await page.locator('[data-test=policy-save]').click()
        await expect_message(page, '设置成功！')
        await page.locator('[data-test=policy]', { hasText: '开放注册' }).waitFor()
      },
    ],
    [
      'devices: create, filter by state, disable, enable, delete',
      async () => {
        await goto_page(page, 'devices')
        await wait_loaded(page)
        const before = (await check.get('/api/dev')).json.data.total
        expect_eq(await pagination_total(page), before, 'devices listed')
        await shot(page, 'devices')

        await page.locator('[data-test=device-create]').click()
        await expect_message(page, '创建设备成功！')
        const code = (await page.locator('[data-test=created-code]').textContent()).trim()
        expect(code.length > 0, 'new registration code shown')
        await shot(page, 'devices-created')
        await page.locator('[data-test=created-close]').click()
        const list = (await check.get('/api/dev')).json.data.list
        const created = list.find((d) => d.AuthCode === code)
        expect(created, 'new device is in the whitelist')
        expect_eq(created.DeviceState, 'wait-reg', 'new device state')
        await poll('total after create', async () => (await pagination_total(page)) === before + 1, 10_000)
        await page.locator(`[data-test=delete-${created.DeviceID}]`).waitFor({ timeout: 5000 })

        // Filter by state; the list must equal the service's.
        await choose(page, '[data-test=f-state]', '待注册')
        await page.locator('[data-test=f-search]').click()
        await wait_loaded(page)
        const waiting = (await check.get('/api/dev?DeviceState=wait-reg')).json.data.total
        await poll('filtered total', async () => (await pagination_total(page)) === waiting, 10_000)
        const tags = await page.locator('[data-test=device-table] .el-table__body .el-tag').allTextContents()
        expect(tags.length > 0 && tags.every((t) => t.trim() === '待注册'), `only waiting devices shown: ${tags}`)

        // Disable and enable a working device, found by its name.
        const normal = list.find((d) => d.DeviceState === 'normal')
        expect(normal, 'seed has an enabled device')
        await page.locator('.filters .el-button', { hasText: '重置' }).click()
        await fill(page, '[data-test=f-name]', normal.DeviceName)
        await page.locator('[data-test=f-search]').click()
        await wait_loaded(page)
        await page.locator(`[data-test=toggle-${normal.DeviceID}]`, { hasText: '禁用' }).click()
        await expect_message(page, '禁用设备成功！')
        await page.locator(`[data-test=toggle-${normal.DeviceID}]`, { hasText: '启用' }).waitFor()
        const after_disable = (await check.get('/api/dev')).json.data.list.find((d) => d.DeviceID === normal.DeviceID)
        expect_eq(after_disable.DeviceState, 'disabled', 'state after disable')
        await close_messages(page)
        await page.locator(`[data-test=toggle-${normal.DeviceID}]`, { hasText: '启用' }).click()
        await expect_message(page, '启用设备成功！')
        await page.locator(`[data-test=toggle-${normal.DeviceID}]`, { hasText: '禁用' }).waitFor()

        // Delete the new one, with confirmation.
        await page.locator('.filters .el-button', { hasText: '重置' }).click()
        await wait_loaded(page)
        await choose(page, '[data-test=f-state]', '待注册')
        await page.locator('[data-test=f-search]').click()
        await wait_loaded(page)
        await page.locator(`[data-test=delete-${created.DeviceID}]`).click()
        await confirm_box(page)
        await expect_message(page, '删除设备成功！')
        const gone = (await check.get('/api/dev')).json.data.list.find((d) => d.DeviceID === created.DeviceID)
        expect(!gone, 'deleted device is gone')
      },
    ],
    [
      'rules: default action, create with checks, filter, edit, delete',
      async () => {
        await goto_page(page, 'rules')
        await wait_loaded(page)
        const first = (await check.get('/api/rule')).json.data
        expect_eq(await pagination_total(page), first.total, 'rules listed')
        await shot(page, 'rules')

        // Default action switch, there and back.
        const was = first.default_action
        await page.locator('[data-test=default-action]').click()
        await expect_message(page, was === 'PERMIT' ? '默认全局禁止访问！' : '默认全局允许访问！')
        await poll('default action flipped', async () => (await check.get('/api/rule')).json.data.default_action !== was)
        await close_messages(page)
        await wait_loaded(page)
        await page.locator('[data-test=default-action]').click()
        await expect_message(page, was === 'PERMIT' ? '默认全局允许访问！' : '默认全局禁止访问！')
        await poll('default action restored', async () => (await check.get('/api/rule')).json.data.default_action === was)

        // Create: a bad range is refused in the page.
        const devices = (await check.get('/api/dev')).json.data.list
        const dev = devices.find((d) => d.DeviceName)
        await page.locator('[data-test=rule-create]').click()
        const dialog = page.locator('.el-dialog[data-test=rule-dialog]')
        await dialog.waitFor({ state: 'visible' })
        await fill(page, '[data-test=r-port]', '8443, 9443')
        await fill(page, '[data-test=r-whiteIp]', '10.9.0.9-10.9.0.1')
        await page.locator('[data-test=r-save]').click()
        await dialog.locator('.el-form-item__error', { hasText: 'IP段格式' }).waitFor()
        await fill(page, '[data-test=r-whiteIp]', '10.9.0.1-10.9.0.9')
        await page.locator('[data-test=r-whiteDev]').click()
        await page.keyboard.type(dev.DeviceName)
        await page.locator('.el-select-dropdown__item:visible', { hasText: `(#${dev.DeviceID})` }).first().click()
        await page.keyboard.press('Escape')
        await shot(page, 'rules-dialog')
        await page.locator('[data-test=r-save]').click()
        await expect_message(page, '创建策略成功！')
        const rules = (await check.get('/api/rule')).json.data.list
        const rule = rules.find((r) => JSON.stringify(r.Port) === '[8443,9443]')
        expect(rule, `new rule with ports 8443,9443 in ${JSON.stringify(rules)}`)
        expect_eq(rule.WhiteIP, ['10.9.0.1-10.9.0.9'], 'new rule ranges')
        expect_eq(rule.WhiteDev, [dev.DeviceID], 'new rule devices')
        expect_eq(rule.Protocol, 'tcp', 'new rule protocol')

        // Filter by port.
        await close_messages(page)
        await fill(page, '[data-test=f-port]', '9443')
        await page.locator('[data-test=f-search]').click()
        await wait_loaded(page)
        await page.locator(`[data-test=edit-${rule.RuleID}]`).waitFor()
        expect_eq(await pagination_total(page), (await check.get('/api/rule?port=9443')).json.data.total, 'port filter')

        // Edit: another port, the device list cleared.
        await page.locator(`[data-test=edit-${rule.RuleID}]`).click()
        await dialog.waitFor({ state: 'visible' })
        await fill(page, '[data-test=r-port]', '8444')
        await page.locator('[data-test=r-whiteDev] .el-select__tags .el-tag__close, [data-test=r-whiteDev] .el-tag__close').first().click()
        await page.locator('[data-test=r-save]').click()
        await expect_message(page, '编辑策略成功！')
        const edited = (await check.get('/api/rule')).json.data.list.find((r) => r.RuleID === rule.RuleID)
        expect_eq(edited.Port, [8444], 'edited ports')
        expect_eq(edited.WhiteDev ?? [], [], 'edited devices cleared')
        expect_eq(edited.WhiteIP, ['10.9.0.1-10.9.0.9'], 'edited ranges kept')

        // Delete.
        await page.locator('.filters .el-button', { hasText: '重置' }).click()
        await wait_loaded(page)
        await page.locator(`[data-test=delete-${rule.RuleID}]`).click()
        await confirm_box(page)
        await expect_message(page, '删除策略成功！')
        const left = (await check.get('/api/rule')).json.data.list
        expect(!left.some((r) => r.RuleID === rule.RuleID), 'deleted rule is gone')
      },
    ],
    [
      'filter log: list, protocol filter, click-to-filter, CSV export, rule from an entry',
      async () => {
        await goto_page(page, 'logs')
        await wait_loaded(page)
        await page.locator('[data-test=log-table] .el-table-v2__row').first().waitFor({ timeout: 20_000 })
        const shown = async () => Number(((await page.locator('[data-test=log-count]').textContent()) || '').replace(/\D+/g, ''))
        expect((await shown()) > 0, 'log entries shown')
        await page.locator('[data-page=logs] canvas').first().waitFor()
        await shot(page, 'logs')

        await choose(page, '[data-test=f-protocol]', 'TCP')
        await page.locator('[data-test=f-search]').click()
        await wait_loaded(page)
        const tcp_total = (await check.get('/api/log?Protocol=6')).json.data.total
        // The guard keeps writing; the page's count is between two readings.
        const n = await shown()
        const tcp_after = (await check.get('/api/log?Protocol=6')).json.data.total
        expect(n >= Math.min(tcp_total, tcp_after) - 50 && n <= tcp_after, `tcp count ${n} near ${tcp_total}..${tcp_after}`)
        const protocols = await page.locator('[data-test=log-table] [data-test=protocol]').allTextContents()
        expect(protocols.length > 0 && protocols.every((p) => p.trim() === 'TCP'), `only TCP rows: ${protocols.slice(0, 5)}`)

        // One click filters by the source address.
        const src_link = page.locator('[data-test=log-table] [data-test=by-SrcIp]').first()
        const src = (await src_link.textContent()).trim()
        await src_link.click()
        await wait_loaded(page)
        expect_eq(await field(page, '[data-test=f-srcip]').inputValue(), src, 'source filter set from the row')
        const srcs = await page.locator('[data-test=log-table] [data-test=by-SrcIp]').allTextContents()
        expect(srcs.every((s) => s.trim() === src), `only ${src} rows`)

        // Export what is shown.
        const count = await shown()
        const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-test=export]').click()])
        const file = path.join(ARTIFACTS, 'filter-log-export.csv')
        await download.saveAs(file)
        const csv = fs.readFileSync(file, 'utf8').replace(/^\ufeff/, '')
        const lines = csv.split('\r\n').filter(Boolean)
        expect(lines[0].startsWith('时间,进程,协议,源IP'), `CSV header: ${lines[0]}`)
        expect_eq(lines.length, count + 1, 'CSV lines = entries + header')
        expect(lines.slice(1).every((l) => l.includes(',TCP,' + src + ',')), 'CSV rows match the filters')

        // Another click opens the rule dialog with the entry's protocol and port.
        const entries = (await check.get(`/api/log?Protocol=6&SrcIp=${encodeURIComponent(src)}`)).json.data.list
        await page.locator('[data-test=make-rule]').first().click()
        const dialog = page.locator('.el-dialog[data-test=rule-dialog]')
        await dialog.waitFor({ state: 'visible' })
        const port = await field(page, '[data-test=r-port]').inputValue()
        expect(entries.some((e) => String(e.DesPort) === port), `prefilled port ${port} is an entry's destination port`)
        const range = `${src}-${src}`
        const white = await field(page, '[data-test=r-whiteIp]').inputValue()
        const black = await field(page, '[data-test=r-blackIp]').inputValue()
        expect(white === range || black === range, `source ${range} prefilled (white ${white}, black ${black})`)
        expect((await dialog.locator('.el-radio-button.is-active').textContent()).trim() === 'TCP', 'protocol prefilled')
        await shot(page, 'logs-rule-dialog')
        await dialog.locator('.el-dialog__footer .el-button', { hasText: '取消' }).click()
        await dialog.waitFor({ state: 'hidden' })
        await page.locator('[data-test=f-reset]').click()
        await wait_loaded(page)
      },
    ],
    [
      'registration servers: register, filter, edit, reconnect, delete',
      async () => {
        await goto_page(page, 'centers')
        await wait_loaded(page)
        const before = (await check.get('/api/center')).json.data
        expect_eq(await pagination_total(page), before.total, 'servers listed')
        await shot(page, 'centers')

        await page.locator('[data-test=center-create]').click()
        const dialog = page.locator('.el-dialog[data-test=center-dialog]')
        await dialog.waitFor({ state: 'visible' })
        await fill(page, '[data-test=c-name]', 'e2e-host')
        await fill(page, '[data-test=c-authcode]', 'E2ECODE42')
        expect_eq(await field(page, '[data-test=c-authcode]').getAttribute('type'), 'password', 'code field masked')
        await fill(page, '[data-test=c-rdns]', 'e2ecenter.example.test')
        await page.locator('[data-test=c-save]').click()
        await expect_message(page, '注册成功！')
        const list = (await check.get('/api/center')).json.data.list
        const center = list.find((c) => c.domain === 'e2ecenter.example.test')
        expect(center, 'registered server listed')
        await close_messages(page)

        await fill(page, '[data-test=f-name]', 'E2ECENTER')
        await page.locator('[data-test=f-search]').click()
        await wait_loaded(page)
        await poll('name filter', async () => (await pagination_total(page)) === 1, 10_000)

        await page.locator(`[data-test=edit-${center.serverId}]`).click()
        const edit = page.locator('.el-dialog[data-test=center-edit-dialog]')
        await edit.waitFor({ state: 'visible' })
        await fill(page, '[data-test=e-port]', '70000')
        await page.locator('[data-test=e-save]').click()
        await edit.locator('.el-form-item__error').first().waitFor()
        await fill(page, '[data-test=e-ip]', '10.77.0.7')
        await fill(page, '[data-test=e-port]', '7001')
        await page.locator('[data-test=e-save]').click()
        await expect_message(page, '编辑成功！')
        const edited = (await check.get('/api/center')).json.data.list.find((c) => c.serverId === center.serverId)
        expect_eq([edited.addr, edited.port], ['10.77.0.7', 7001], 'edited address and port')
        await close_messages(page)

        await page.locator(`[data-test=connect-${center.serverId}]`).click()
        await page.locator('.el-message').first().waitFor()
        const connect_text = (await page.locator('.el-message').first().textContent()).trim()
        expect(connect_text.length > 0, 'reconnect answer shown')
        await close_messages(page)

        await page.locator(`[data-test=delete-${center.serverId}]`).click()
        await confirm_box(page)
        await expect_message(page, '删除成功！')
        const after = (await check.get('/api/center')).json.data.list
        expect(!after.some((c) => c.serverId === center.serverId && c.connState !== 3), 'deleted server gone or marked deleted')
      },
    ],
    [
      'guard: stop from the page, gate banner and empty states, start from the banner',
      async () => {
        await goto_page(page, 'overview')
        await page.locator('[data-test=guard-stop]').click()
        await confirm_box(page)
        // The progress shows while the service waits for the guard to go;
        // with the simulator that can be over in a moment.
        if (await page.locator('.switching').waitFor({ state: 'visible', timeout: 3000 }).then(() => true, () => false)) {
          await page.screenshot({ path: path.join(ARTIFACTS, 'guard-stopping.png') })
        }
        await expect_message(page, '请等待服务停止...', SWITCH_TIMEOUT)
        await page.locator('[data-test=gate-banner]').waitFor({ state: 'visible', timeout: SWITCH_TIMEOUT })
        await page.locator('[data-test=guard-state]', { hasText: '未运行' }).waitFor()
        await close_messages(page)
        await goto_page(page, 'devices')
        await page.locator('[data-test=gate-empty]').waitFor({ timeout: 10_000 })
        const gate = await check.get('/api/dev')
        expect_eq([gate.status, gate.json.message], [403, '澜岫服务未启动，请先启动服务后再操作接口'], 'gate answer')
        await shot(page, 'gate-banner')

        await page.locator('[data-test=gate-start]').click()
        await expect_message(page, '请等待服务启动...', SWITCH_TIMEOUT)
        await page.locator('[data-test=guard-state]', { hasText: '运行中' }).waitFor({ timeout: SWITCH_TIMEOUT })
        await page.locator('[data-test=gate-banner]').waitFor({ state: 'hidden' })
        await page.locator('[data-test=device-table] .el-table__body tr').first().waitFor({ timeout: 15_000 })
      },
    ],
    [
      'English switch and narrow window',
      async () => {
        await page.locator('[data-test=lang]').click()
        await page.locator('.aside [data-nav=devices]', { hasText: 'Devices' }).waitFor()
        await shot(page, 'devices-en')
        await page.locator('[data-test=lang]').click()
        await page.locator('.aside [data-nav=devices]', { hasText: '白名单设备' }).waitFor()

        await page.setViewportSize({ width: 400, height: 820 })
        await page.locator('.header .el-button.is-circle').waitFor()
        await shot(page, 'devices-narrow')
        await page.locator('.header .el-button.is-circle').click()
        await page.locator('.nav-drawer [data-nav=rules]').click()
        await page.locator('[data-page=rules]').waitFor()
        await wait_loaded(page)
        await shot(page, 'rules-narrow')
        await page.setViewportSize({ width: 1280, height: 860 })
        await page.locator('.aside').waitFor()
      },
    ],
    [
      'account: wrong current password, change, sign in with the new one; a bad token returns to sign-in',
      async () => {
        await goto_page(page, 'account')
        await shot(page, 'account')
        await page.locator('#acc-old').fill('not-the-password')
        await page.locator('#acc-new').fill(NEW_PASSWORD)
        await page.locator('#acc-repeat').fill(NEW_PASSWORD + 'x')
        await page.locator('[data-test=a-submit]').click()
        await page.locator('.el-form-item__error', { hasText: '两次输入的新密码不一致' }).waitFor()
        await page.locator('#acc-repeat').fill(NEW_PASSWORD)
        await page.locator('[data-test=a-submit]').click()
        await page.locator('[data-test=account-error]', { hasText: '旧密码错误' }).waitFor()
        expect(page.url().endsWith('/web/account'), 'a wrong current password keeps the session')

        await page.locator('#acc-old').fill(PASSWORD)
        await page.locator('[data-test=a-submit]').click()
        await expect_message(page, '密码修改成功')

        await page.locator('[data-test=sign-out]').click()
        await page.locator('[data-test=login-notice]').waitFor()
        const left = await page.evaluate(() => Object.keys(sessionStorage).filter((k) => /token/.test(k)).length)
        expect_eq(left, 0, 'token forgotten at sign-out')
        await page.locator('#login-user').fill('admin')
        await page.locator('#login-pass').fill(PASSWORD)
        await page.locator('[data-test=login-submit]').click()
        await page.locator('[data-test=login-error]', { hasText: '用户名或密码错误' }).waitFor()
        await page.locator('#login-pass').fill(NEW_PASSWORD)
        await page.locator('[data-test=login-submit]').click()
        await page.locator('[data-page=overview]').waitFor({ timeout: 30_000 })

        // A token the service refuses sends the page back to sign-in with a notice.
        await page.evaluate(() => {
          const key = Object.keys(sessionStorage).find((k) => /token/.test(k))
          const [h, p] = sessionStorage.getItem(key).split('.')
          sessionStorage.setItem(key, `${h}.${p}.forged-signature`)
        })
        await page.goto(ctx.base + '/web/devices')
        await page.locator('[data-test=login-notice]').waitFor({ timeout: 15_000 })
        const notice = await page.locator('[data-test=login-notice]').textContent()
        expect(notice.includes('Token is invalid or expired'), `notice shows the service message: ${notice}`)
        await shot(page, 'login-expired')
      },
    ],
  ]
}

// ---------------------------------------------------------------- main

// An interrupted run still stops what it started.
let interrupted = false
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, async () => {
    if (interrupted) return
    interrupted = true
    console.log(`interrupted by ${sig}; cleaning up`)
    for (const step of cleanup_steps.reverse()) {
      try {
        await step()
      } catch {
        // keep cleaning
      }
    }
    console.log(`${results.filter(([, ok]) => ok).length} passed, ${results.filter(([, ok]) => !ok).length + 1} failed`)
    process.exit(1)
  })
}

async function main() {
  fs.mkdirSync(ARTIFACTS, { recursive: true })
  let sb
  let service
  let browser_ctx
  try {
    sb = stage()
    cleanup_steps.push(() => stop_guard(sb))
    start_guard(sb)
    service = await start_service(sb)
    cleanup_steps.push(() => service.child.kill('SIGTERM'))
    const check = api(service.base)
    await check.login(PASSWORD)
    // The guard runs before the service starts, so its first supervision
    // check opens the gate.
    await poll('the running gate to open', async () => (await check.get('/api/server/status')).json?.data?.status === true, 30_000)

    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zrs-e2e-profile-'))
    cleanup_steps.push(() => fs.rmSync(profile, { recursive: true, force: true }))
    browser_ctx = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      // The browser's own files (crash database, caches) stay in the sandbox.
      env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: profile, XDG_CACHE_HOME: profile },
      acceptDownloads: true,
      viewport: { width: 1280, height: 860 },
      locale: 'zh-CN',
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    })
    cleanup_steps.push(() => browser_ctx.close())
    const page = browser_ctx.pages()[0] || (await browser_ctx.newPage())
    page.setDefaultTimeout(30_000)
    const problems = watch_console(page)
    const ctx = { page, check, base: service.base }

    for (const [name, fn] of flows(ctx)) {
      const before = problems.length
      try {
        await fn()
        const fresh = problems.slice(before)
        if (fresh.length) throw new Error('console: ' + fresh.join(' | '))
        results.push([name, true])
        console.log(`ok   - ${name}`)
      } catch (e) {
        results.push([name, false])
        console.log(`FAIL - ${name}\n       ${String(e && e.stack ? e.stack : e).split('\n').slice(0, 4).join('\n       ')}`)
        const safe = name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40)
        await page.screenshot({ path: path.join(ARTIFACTS, `FAILED-${safe}.png`), fullPage: true }).catch(() => {})
        // Return to a known state for the next flow.
        if (page.url().includes('/login') === false) {
          await page.keyboard.press('Escape').catch(() => {})
        }
      }
    }
  } catch (e) {
    results.push(['staging', false])
    console.log(`FAIL - staging\n       ${e && e.message ? e.message : e}`)
  } finally {
    for (const step of cleanup_steps.reverse()) {
      try {
        await step()
      } catch {
        // keep cleaning
      }
    }
    if (service) await poll('zrs-manage to end', async () => service.child.exitCode !== null || service.child.signalCode !== null, 5000).catch(() => service.child.kill('SIGKILL'))
    if (sb) fs.rmSync(sb.root, { recursive: true, force: true })
  }
  const passed = results.filter(([, ok]) => ok).length
  const failed = results.length - passed
  console.log(`screenshots and logs: ${ARTIFACTS}`)
  console.log(`${passed} passed, ${failed} failed`)
  process.exit(failed === 0 && passed > 0 ? 0 : 1)
}

main()
