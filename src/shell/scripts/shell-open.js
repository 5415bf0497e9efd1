// The link-opening plug-in's script API: __SHELL__.shell.open(target).
(function () {
  "use strict";
  const shell = window.__SHELL__;
  if (!shell || !shell.core || typeof shell.core.invoke !== "function") return;
  const invoke = shell.core.invoke;
  shell.shell = Object.freeze({
    // The target must be a mailto:, tel:, http: or https: address; the shell checks it.
    open: function (path, openWith) {
      return invoke("plugin:shell|open", openWith === undefined ? { path: path } : { path: path, with: openWith });
    },
  });
})();
