import { createRouter, createWebHistory } from 'vue-router';
import LoginView from './views/LoginView.vue';
import HomeView from './views/HomeView.vue';

export const router = createRouter({
  history: createWebHistory(),
  routes: [
    { path: '/', component: LoginView },
    { path: '/home', component: HomeView },
    // A host that opens the page by its file name starts on the login screen.
    { path: '/index.html', redirect: '/' },
  ],
});
