// Handlers the files side of the page supplies for links, events and drops; absent ones are skipped.
export const fileHooks = {
  handleLoftbinUploadLink: null, // (url, paths?) from a plumtrax://loftbin/upload link
  uploadPaths: null, // (paths) from the command line or a drop on the upload panel
  pickFilesToUpload: null, // () the Upload panel's file picker, for its shortcut
  onFolderFileDetected: null, // ({path, filename}) from a watched folder
  onFolderFilesDetected: null, // ({files: [{path, filename}]}) from a watched folder, together
  onUploadProgress: null, // (LoftbinUploadProgress)
};

// Steps that forget one account's data when the user signs out, so the next account never sees it.
export const signOutHooks = [];

/** Splits the "paths" value of an upload link: on "|" when it holds one, else on ",". */
export function splitUploadPaths(value) {
  if (!value) return [];
  const sep = value.includes('|') ? '|' : ',';
  return value.split(sep).filter((p) => p !== '');
}

/** The paths of a "plumtrax://loftbin/upload?paths=..." link; throws for a link that is no URL. */
export function parseUploadLinkPaths(link) {
  return splitUploadPaths(new URL(String(link)).searchParams.get('paths'));
}
