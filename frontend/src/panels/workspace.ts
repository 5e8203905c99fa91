// The Files view of the sidebar; its parts are under workspace/.
export { workspacePanel } from "./workspace/panel";
