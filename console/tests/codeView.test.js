import { expect, test } from 'vitest'
import { codeLanguage, highlight, prettyPrint } from '../src/lib/codeView.js'

test.each([
  ['text/html; charset=utf-8', 'html'],
  ['application/xhtml+xml', 'html'],
  ['application/xml', 'xml'],
  ['image/svg+xml', 'xml'],
  ['application/javascript', 'javascript'],
  ['text/javascript; charset=utf-8', 'javascript'],
  ['text/css', 'css'],
  ['application/json', ''],
  ['', ''],
])('%j is shown as %j', (type, language) => {
  expect(codeLanguage(type)).toBe(language)
})

test('pretty-printing spreads minified text over indented lines', () => {
  expect(prettyPrint('function f(a){if(a){return 1}return 2}', 'javascript')).toBe(
    'function f(a) {\n  if (a) {\n    return 1\n  }\n  return 2\n}',
  )
  expect(prettyPrint('a{color:red;margin:0}', 'css')).toBe('a {\n  color: red;\n  margin: 0\n}')
  expect(prettyPrint('<div><p>x</p></div>', 'html')).toBe('<div>\n  <p>x</p>\n</div>')
})

test('highlighting escapes the text: captured markup never becomes markup', () => {
  const html = highlight('<img src=x onerror="alert(1)"><script>alert(2)</script>', 'html')
  expect(html).not.toMatch(/<img|<script/)
  expect(html).toContain('&lt;')
  const js = highlight('a < b && "x"', 'javascript')
  expect(js.replace(/<span class="[\w-]+">|<\/span>/g, '')).toBe('a &lt; b &amp;&amp; &quot;x&quot;')
})
