import { createRouter, createWebHistory } from 'vue-router'
import DebugView from './views/DebugView.vue'
import DetailView from './views/DetailView.vue'
import ListView from './views/ListView.vue'

export const router = createRouter({
  history: createWebHistory(),
  routes: [
    { path: '/', name: 'list', component: ListView },
    { path: '/detail/:id', name: 'detail', component: DetailView, props: true },
    { path: '/debug/:id', name: 'debug-from-capture', component: DebugView, props: true },
    { path: '/debug', name: 'debug-blank', component: DebugView },
    // The server answers every unknown path with the page; show the list rather than nothing.
    { path: '/:unknown(.*)*', redirect: '/' },
  ],
})
