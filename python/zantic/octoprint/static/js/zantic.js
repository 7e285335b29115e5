/*
 * The zantic plugin's part of OctoPrint's page: each G-code file in the file
 * list shows its thumbnail and estimated print time, the print panel shows
 * the thumbnail of the selected file, and, when the setting asks for it, a
 * binary file's download button gives its ASCII form.
 *
 * The file list entries come from a Knockout template; the two lines are
 * added to that template before the page binds it, so they are bound like
 * the rest of each entry. The file data carries "thumbnail" (a URL relative
 * to the server root) and "gcodeAnalysis.estimatedPrintTime" (seconds).
 */
$(function () {
    var ENTRY_LINES =
        '<div class="zantic-entry" data-bind="if: $data.thumbnail">' +
        '<img class="zantic-thumbnail" data-bind="attr: {src: $data.thumbnail, alt: display}">' +
        "</div>" +
        '<div class="zantic-print-time" data-bind="if: $data.gcodeAnalysis && $data.gcodeAnalysis.estimatedPrintTime">' +
        gettext("Print time") +
        ': <span data-bind="text: formatDuration($data.gcodeAnalysis.estimatedPrintTime)"></span>' +
        "</div>";

    function isBinary(data) {
        return data && data.origin === "local" && /\.bgcode$/i.test(data.name || "");
    }

    function ZanticViewModel(parameters) {
        var self = this;
        self.files = parameters[0];
        self.printerState = parameters[1];
        self.settings = parameters[2];

        var template = $("#files_template_machinecode");
        if (template.length && template.html().indexOf("zantic-entry") < 0) {
            template.html(
                template.html().replace('<div class="additionalInfo', ENTRY_LINES + '<div class="additionalInfo')
            );
        }

        var stockDownloadLink = self.files.downloadLink;
        self.files.downloadLink = function (data) {
            var plugin = self.settings.settings && self.settings.settings.plugins.zantic;
            if (isBinary(data) && plugin && plugin.download_ascii()) {
                return "plugin/zantic/ascii/local/" + data.path.split("/").map(encodeURIComponent).join("/");
            }
            return stockDownloadLink(data);
        };

        self.selectedThumbnail = ko.pureComputed(function () {
            var path = self.printerState.filepath();
            if (!path || self.printerState.sd() || !self.files.allItems()) return undefined;
            var entry = self.files.elementByPath(path);
            return entry && entry.thumbnail ? entry.thumbnail : undefined;
        });

        self.onStartupComplete = function () {
            var anchor = $('[data-test-id="selected-file-string"]');
            if (!anchor.length) return;
            var image = $(
                '<img class="zantic-state-thumbnail" data-bind="visible: selectedThumbnail, attr: {src: selectedThumbnail}">'
            );
            anchor.parent().find("hr").first().before(image);
            ko.applyBindings(self, image[0]);
        };
    }

    OCTOPRINT_VIEWMODELS.push({
        construct: ZanticViewModel,
        dependencies: ["filesViewModel", "printerStateViewModel", "settingsViewModel"],
        elements: []
    });
});
