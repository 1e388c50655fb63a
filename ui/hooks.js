// Calls that go up the page's layers. A view that changes what the status view or another view
// shows asks for the redraw through these, so that no module imports one that imports it back;
// main.js fills them in before the page starts, and a view calls them only at run time.

export const hooks = {
    refreshStatus: null,
    pollStatus: null,
    refreshSettings: null,
    refreshBlockList: null,
    refreshWeekView: null,
};
