// The tree's context menu entries of the file-menu placement: on a file they run the tavvel
// on that document; on a folder or a root, on every Markdown document below it, one after
// another (the folder's files as the workspace's listing of its root has them).
import { scanFilesForRoot } from "../../../core/api/workspace";
import { ignoreShown } from "../../../core/command";
import type { Hub } from "../../../core/hub";
import { showError } from "../../../core/messages";
import type { MenuItem } from "../../workspace/menu";
import type { TreeNode } from "../../workspace/model";
import { isInside } from "../../workspace/paths";
import { placedTavvels } from "./lists";
import { follow, type PlacementState } from "./state";

const MARKDOWN = /\.(md|markdown)$/i;

// The Markdown documents below `folder` among `paths`, in path order.
export function markdownBelow(folder: string, paths: readonly string[]): string[] {
  return paths.filter((p) => isInside(p, folder) && MARKDOWN.test(p)).sort();
}

async function documentsOf(node: TreeNode): Promise<string[]> {
  if (node.kind === "file") return [node.path];
  const listing = await scanFilesForRoot(node.root);
  return markdownBelow(node.path, listing.files.map((f) => f.path));
}

export interface FileMenuTavvels {
  items(node: TreeNode): MenuItem[];
}

export function fileMenuTavvels(hub: Hub): FileMenuTavvels {
  let state: PlacementState | null = null;
  follow(hub, (s) => (state = s));
  const run = async (id: string, name: string, node: TreeNode) => {
    const paths = await documentsOf(node);
    if (paths.length === 0) return showError(`${node.name} holds no Markdown documents to run ${name} on.`);
    hub.send("run-tavvel", { id, target: { kind: "documents", paths } });
  };
  return {
    items(node) {
      if (!state) return [];
      return placedTavvels(state.ui.file_context_menu, state.tavvels).map((t) => ({
        id: `tavvel-${t.id}`,
        label: node.kind === "file" ? `Run ${t.name}` : `Run ${t.name} on its documents`,
        run: () => void run(t.id, t.name, node).catch(ignoreShown),
      }));
    },
  };
}
