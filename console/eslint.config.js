import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'

export default [
  { ignores: ['dist/'] },
  js.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  // Prettier owns the layout of templates.
  pluginVue.configs['no-layout-rules'],
  { files: ['src/**'], languageOptions: { globals: globals.browser } },
  { files: ['tests/**', '*.config.js'], languageOptions: { globals: globals.node } },
]
