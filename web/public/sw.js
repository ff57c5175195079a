// The service worker of new-episode notifications: each push is a JSON
// object of strings (type, title, body, path, tag); a click opens path.
self.addEventListener('push', (event) => {
  let data = {};
  try {
    data = event.data ? event.data.json() : {};
  } catch {
    return;
  }
  if (data.type !== 'new-episodes' || !data.title) return;
  event.waitUntil(
    self.registration.showNotification(data.title, {
      body: data.body || '',
      tag: data.tag || undefined,
      data: { path: typeof data.path === 'string' ? data.path : '/' },
    }),
  );
});

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const path = (event.notification.data && event.notification.data.path) || '/';
  // Only a path of this site: "//host" or a backslash would lead elsewhere.
  let url = new URL('/', self.location.origin).href;
  if (path.startsWith('/') && !path.startsWith('//') && !path.includes('\\')) {
    const u = new URL(path, self.location.origin);
    if (u.origin === self.location.origin) url = u.href;
  }
  event.waitUntil(
    self.clients.matchAll({ type: 'window', includeUncontrolled: true }).then((windows) => {
      for (const w of windows) {
        if (new URL(w.url).origin === self.location.origin && 'focus' in w) {
          return w.navigate(url).then((c) => (c || w).focus());
        }
      }
      return self.clients.openWindow(url);
    }),
  );
});
