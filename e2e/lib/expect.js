// Retrying assertions on locators: the page draws asynchronously, so each check polls until it holds.
import assert from 'node:assert/strict'

const TIMEOUT_MS = 10000
const INTERVAL_MS = 50

async function eventually(read, check, describe, timeout = TIMEOUT_MS) {
  const deadline = Date.now() + timeout
  let last
  for (;;) {
    try {
      last = await read()
      if (check(last)) return last
    } catch (err) {
      last = err
    }
    if (Date.now() > deadline) assert.fail(`${describe}; last seen: ${last instanceof Error ? last.message : JSON.stringify(last)}`)
    await new Promise((r) => setTimeout(r, INTERVAL_MS))
  }
}

const matches = (expected) => (actual) => (expected instanceof RegExp ? expected.test(actual) : actual === expected)

export function expect(locator) {
  const first = locator.first()
  return {
    toHaveText: (expected, o) =>
      eventually(() => first.textContent({ timeout: 500 }).then((t) => t.trim()), matches(expected), `text ${expected}`, o?.timeout),
    toContainText: (expected, o) =>
      eventually(
        () => first.textContent({ timeout: 500 }),
        (t) => t.includes(expected),
        `text containing ${expected}`,
        o?.timeout,
      ),
    toHaveValue: (expected, o) => eventually(() => first.inputValue({ timeout: 500 }), matches(expected), `value ${expected}`, o?.timeout),
    toHaveClass: (expected, o) =>
      eventually(() => first.getAttribute('class', { timeout: 500 }), matches(expected), `class ${expected}`, o?.timeout),
    toHaveCount: (expected, o) =>
      eventually(
        () => locator.count(),
        (n) => n === expected,
        `count ${expected}`,
        o?.timeout,
      ),
  }
}
