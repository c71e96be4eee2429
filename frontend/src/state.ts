// Page-wide state: lives across screen changes, so the home screen shows the
// last known values until they are read again.
import { reactive } from 'vue';

export interface RegionButton {
  title: string;
  url: string;
}

export const state = reactive({
  loggedIn: true,
  connected: false,
  regionTitle: '美国',
  regionCode: 'us',
  expiredDate: '2022/01/01',
  buttons: {} as Record<string, RegionButton>,
  backgrounds: {} as Record<string, string>,
  drawerOpen: false,
  versionText: '1.0.0',
});
