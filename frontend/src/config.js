// Page settings. The support page is opened in the system browser through the shell.
export const SUPPORT_URL = 'https://www.buymeacoffee.com/talvox';
