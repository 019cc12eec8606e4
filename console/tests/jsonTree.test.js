import { describe, expect, test } from 'vitest'
import { createSSRApp, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import BodyPreview from '../src/components/BodyPreview.vue'
import { previewOf, isTruncated } from '../src/lib/bodyPreview.js'
import { children, collapsedSummary, emptyText, nodeKind, scalarText } from '../src/lib/jsonTree.js'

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
  expect(children({ 'k"': 1, b: 2 }).map((c) => [c.key, c.separator])).toEqual([['"k\\""', ','], ['"b"', ',']])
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
