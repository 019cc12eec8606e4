import { describe, expect, test } from 'vitest'
import { createSSRApp, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import BodyPreview from '../src/components/BodyPreview.vue'
import { previewOf, isTruncated } from '../src/lib/bodyPreview.js'
import {
  CHILD_GROUP,
  GROUP_LINES,
  LINE_PX,
  childGroups,
  children,
  collapsedSummary,
  emptyText,
  findMatches,
  lineCount,
  nodeKind,
  scalarText,
  stepToward,
  textPieces,
} from '../src/lib/jsonTree.js'

const render = (body) => renderToString(createSSRApp({ render: () => h(BodyPreview, { body }) }))

describe('preview kind', () => {
  test.each([
    ['', 'empty'],
    [undefined, 'empty'],
    ['{"a":1}', 'json'],
    ['[1,2]', 'json'],
    ['{not json', 'text'],
    [' {"a":1}', 'text'],
    ['42', 'text'],
    ['<html>', 'text'],
  ])('%j is shown as %s', (body, kind) => {
    expect(previewOf(body).kind).toBe(kind)
  })
})

test('the truncation marker is recognised only at the end', () => {
  expect(isTruncated('abc[truncated]')).toBe(true)
  expect(isTruncated('[truncated] abc')).toBe(false)
  expect(isTruncated(undefined)).toBe(false)
})

test('tree texts: JSON-quoted strings and keys, summaries and separators', () => {
  expect(['x"y', 1.5, true, null].map(scalarText)).toEqual(['"x\\"y"', '1.5', 'true', 'null'])
  expect([[], {}, [1], { a: 1 }].map(nodeKind)).toEqual(['array', 'object', 'array', 'object'])
  expect([[], {}].map(emptyText)).toEqual(['[ ]', '{ }'])
  expect(collapsedSummary([1, 2, 3])).toBe('3 items')
  expect(collapsedSummary({ a: 1, b: 2 })).toBe('2 keys')
  expect(children([1, 2]).map((c) => c.separator)).toEqual([',', ''])
  expect(children({ 'k"': 1, b: 2 }).map((c) => [c.key, c.separator])).toEqual([
    ['"k\\""', ','],
    ['"b"', ','],
  ])
})

describe('captured text never becomes markup', () => {
  test('JSON keys and strings', async () => {
    const html = await render('{"<img src=x onerror=alert(1)>":"<script>alert(1)</script>","n":[1,"&amp;"]}')
    expect(html).not.toMatch(/<img|<script/)
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;')
    expect(html).toContain('&lt;script&gt;alert(1)&lt;/script&gt;')
    expect(html).toContain('&amp;amp;')
  })

  test('plain text bodies', async () => {
    const html = await render('<b onclick="x()">hi</b> & more')
    expect(html).not.toContain('<b')
    expect(html).toContain('&lt;b onclick=&quot;x()&quot;&gt;hi&lt;/b&gt; &amp; more')
  })

  test('an empty body reads (空)', async () => {
    expect(await render('')).toContain('(空)')
  })
})

describe('large bodies are drawn in parts', () => {
  test('a long list draws its first group of children and placeholders of estimated height for the rest', async () => {
    // Each item takes 6 lines expanded: braces, "id", "tags" with its bracket pair and one tag.
    const perGroup = Math.floor(GROUP_LINES / 6)
    const items = Array.from({ length: perGroup * 2 + 5 }, (_, i) => ({ id: i, tags: ['t' + i] }))
    const html = await render(JSON.stringify(items))
    const quoted = (i) => '&quot;t' + i + '&quot;'
    expect([quoted(0), quoted(perGroup - 1), quoted(perGroup)].map((t) => html.includes(t))).toEqual([true, true, false])
    const heights = [...html.matchAll(/lazy-placeholder" style="height:(\d+)px/g)].map((m) => Number(m[1]))
    expect(heights).toEqual([perGroup * 6 * LINE_PX, 5 * 6 * LINE_PX])
  })

  test('line counts and groups', () => {
    expect([1, [], { a: 1 }, { a: [1, 2], b: {} }].map(lineCount)).toEqual([1, 1, 3, 7])
    const groups = childGroups(Array.from({ length: CHILD_GROUP + 1 }, () => 0))
    expect(groups.map((g) => [g.start, g.items.length, g.height])).toEqual([
      [0, CHILD_GROUP, CHILD_GROUP * LINE_PX],
      [CHILD_GROUP, 1, LINE_PX],
    ])
    expect(groups[1].items[0].index).toBe(CHILD_GROUP)
    // Groups end at the line budget; a child larger than it is a group of its own.
    const big = Array.from({ length: GROUP_LINES }, () => 0)
    expect(childGroups([1, big, 2, 3]).map((g) => [g.start, g.items.length])).toEqual([
      [0, 1],
      [1, 1],
      [2, 2],
    ])
  })

  test('text pieces are cut after line breaks and together give back the text', () => {
    const text = 'abc\n'.repeat(10) + 'x'.repeat(30)
    const pieces = textPieces(text, 10, 16)
    expect(pieces.map((p) => p.text).join('')).toBe(text)
    expect(pieces.slice(0, -3).every((p) => p.text.endsWith('\n'))).toBe(true)
    expect(textPieces('', 10)).toEqual([])
    // A line longer than a piece is cut where it must be; its height counts wrapped lines.
    expect(textPieces('y'.repeat(40), 20, 8).map((p) => p.height)).toEqual([3 * LINE_PX, 3 * LINE_PX])
  })
})

describe('search inside the tree', () => {
  const doc = { name: 'Alpha', list: [1, 'beta', { alpha: null }], n: 12 }

  test.each([
    ['alpha', ['0', '1.2.0']],
    ['ALPHA', ['0', '1.2.0']],
    ['"beta"', ['1.1']],
    ['1', ['1.0', '2']],
    ['null', ['1.2.0']],
    ['list', ['1']],
    ['', []],
    ['nothing', []],
  ])('%j matches %j', (query, paths) => {
    expect(findMatches(doc, query.toLowerCase())).toEqual(paths)
  })

  test.each([
    ['', '1.2.0', 1],
    ['1', '1.2.0', 2],
    ['1.2', '1.2.0', 0],
    ['1.2.0', '1.2.0', -1],
    ['2', '1.2.0', -1],
    ['1', '12.0', -1],
    ['', null, -1],
  ])('from %j toward %j the next child is %i', (path, target, step) => {
    expect(stepToward(path, target)).toBe(step)
  })
})
