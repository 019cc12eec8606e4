import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The server embeds dist/ and expects exactly one script and one stylesheet.
export default defineConfig({
  plugins: [vue()],
  build: {
    cssCodeSplit: false,
    modulePreload: false,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
  },
})
