// The Models page: the recommended models, hub search, the downloads under way, the installed
// models and their storage, the chat model and the embedding model with semantic search.
import "./models.css";
import { ignoreShown } from "../../core/command";
import { element } from "../../core/dom";
import type { Panel } from "../../core/workbench";
import { Catalogue } from "./catalogue";
import { Downloads } from "./downloads";
import { ChatModel, EmbeddingChoice } from "./engines";
import { HubSearch } from "./hub";
import { Installed } from "./installed";

export function modelsPanel(): Panel {
  let refresh: () => void = () => undefined;
  return {
    id: "models",
    title: "Models",
    slot: "page",
    shortcut: "M",
    mount(host, hub) {
      const chat = new ChatModel();
      const embedding = new EmbeddingChoice((model) =>
        void catalogue.downloadEmbedding(model).catch(ignoreShown),
      );
      const changed = () => {
        refresh();
        void search.refreshFiles();
      };
      const downloads = new Downloads({
        installed: () => changed(),
        inUse: (modelId) => chat.current === modelId,
      });
      const catalogue = new Catalogue(downloads);
      const search = new HubSearch(downloads);
      const installed = new Installed(
        () => changed(),
        (modelId) => chat.current === modelId,
      );
      refresh = () => {
        void catalogue.refresh();
        void installed.refresh();
        void chat.refresh();
        void embedding.refresh();
      };
      const close = element("button", { type: "button", className: "secondary models-close", textContent: "Back to documents" });
      close.addEventListener("click", () => hub.send("show", ""));
      host.append(
        element("div", { className: "models-page" }, [
          element("div", { className: "models-head" }, [element("h1", { textContent: "Models" }), close]),
          element("div", { className: "models-columns" }, [
            element("div", { className: "models-column" }, [catalogue.node, search.node]),
            element("div", { className: "models-column" }, [
              downloads.node,
              installed.node,
              chat.node,
              embedding.node,
            ]),
          ]),
        ]),
      );
    },
    shown() {
      refresh();
    },
  };
}
