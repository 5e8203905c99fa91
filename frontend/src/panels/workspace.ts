// The workspace sidebar: the roots and the files below each, as a folder tree. A file
// button opens the file in the editor through the hub.
import { listWorkspaceRoots, pickWorkspaceRoot, scanFilesForRoot, type FileInfo } from "../core/api/workspace";
import { ignoreShown } from "../core/command";
import { clear, element } from "../core/dom";
import { on } from "../core/events";
import type { Hub, Panel } from "../core/workbench";

const OPENABLE = /\.(md|markdown|txt)$/i;
const RESCAN_DELAY_MS = 300;

interface Folder {
  name: string;
  folders: Map<string, Folder>;
  files: FileInfo[];
}

function relativeParts(root: string, path: string): string[] {
  const base = root.endsWith("/") ? root : root + "/";
  const rest = path.startsWith(base) ? path.slice(base.length) : path;
  return rest.split("/").filter((p) => p.length > 0);
}

export function buildTree(root: string, files: FileInfo[]): Folder {
  const top: Folder = { name: root, folders: new Map(), files: [] };
  for (const file of files) {
    const parts = relativeParts(root, file.path);
    let at = top;
    for (const part of parts.slice(0, -1)) {
      let next = at.folders.get(part);
      if (!next) at.folders.set(part, (next = { name: part, folders: new Map(), files: [] }));
      at = next;
    }
    at.files.push(file);
  }
  return top;
}

function renderFolder(folder: Folder, hub: Hub): HTMLUListElement {
  const list = element("ul", { className: "tree-group" });
  list.setAttribute("role", "group");
  const byName = (a: string, b: string) => a.localeCompare(b);
  for (const name of [...folder.folders.keys()].sort(byName)) {
    const child = folder.folders.get(name)!;
    const item = element("li", { className: "tree-folder" }, [
      element("details", { open: true }, [element("summary", { textContent: name }), renderFolder(child, hub)]),
    ]);
    item.setAttribute("role", "treeitem");
    list.append(item);
  }
  for (const file of [...folder.files].sort((a, b) => byName(a.name, b.name))) {
    const openable = OPENABLE.test(file.name);
    const button = element("button", {
      type: "button",
      className: "tree-file",
      textContent: file.name,
      disabled: !openable,
      title: file.path,
      dataset: { path: file.path },
    });
    button.addEventListener("click", () => hub.open({ path: file.path }));
    const item = element("li", {}, [button]);
    item.setAttribute("role", "treeitem");
    list.append(item);
  }
  return list;
}

export function workspacePanel(): Panel {
  return {
    id: "workspace",
    title: "Workspace",
    slot: "sidebar",
    mount(host, hub) {
      const roots = element("div", { className: "roots", id: "workspace-roots" });
      const add = element("button", { type: "button", textContent: "Add folder…", id: "add-root" });
      const refresh = element("button", { type: "button", textContent: "Refresh", id: "refresh-roots" });
      host.append(
        element("header", { className: "panel-header" }, [element("h2", { textContent: "Workspace" }), add, refresh]),
        roots,
      );

      let generation = 0;
      const load = async () => {
        const mine = ++generation;
        const paths = (await listWorkspaceRoots()).map((r) => r.path);
        const scans = await Promise.all(
          paths.map((root) => scanFilesForRoot(root).then((files) => ({ root, files }), () => ({ root, files: null }))),
        );
        if (mine !== generation) return;
        clear(roots);
        if (paths.length === 0) {
          roots.append(element("p", { className: "empty", textContent: "No folders yet. Add one to begin." }));
        }
        for (const { root, files } of scans) {
          const name = root.split("/").filter(Boolean).pop() ?? root;
          const body = files
            ? renderFolder(buildTree(root, files), hub)
            : element("p", { className: "empty", textContent: "This folder could not be listed." });
          const section = element("details", { open: true, className: "root", dataset: { root } }, [
            element("summary", { textContent: name, title: root }),
            body,
          ]);
          roots.append(section);
        }
        roots.dataset.loaded = String(mine);
      };
      const reload = () => void load().catch(ignoreShown);

      add.addEventListener("click", () => void pickWorkspaceRoot().then(reload, ignoreShown));
      refresh.addEventListener("click", reload);
      // Changes on disk arrive in bursts; one rescan after the burst is enough.
      let timer: ReturnType<typeof setTimeout> | undefined;
      on("fs:changes", () => {
        clearTimeout(timer);
        timer = setTimeout(reload, RESCAN_DELAY_MS);
      });
      reload();
    },
  };
}
