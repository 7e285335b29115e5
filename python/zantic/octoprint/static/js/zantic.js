/*
 * The zantic plugin's part of OctoPrint's page: each G-code file in the file
 * list shows its thumbnail and estimated print time, the print panel shows
 * the thumbnail of the selected file, and, when the setting asks for it, a
 * binary file's download button gives its ASCII form. The G-code viewer
 * fetches a binary file's G-code, as the print job reads it, from the
 * plugin's "gcode" route instead of the file itself.
 *
 * The file list is rendered by Knockout from OctoPrint's own template, and
 * rendered again whenever the list changes; a MutationObserver on the list
 * adds the two lines to each entry from the entry's data (ko.dataFor), which
 * carries "thumbnail" (a URL relative to the server root) and
 * "gcodeAnalysis.estimatedPrintTime" (seconds).
 */
$(function () {
    function isBinary(data) {
        return data && data.origin === "local" && /\.bgcode$/i.test(data.name || "");
    }

    function printTime(data) {
        var analysis = data && data.gcodeAnalysis;
        return analysis && analysis.estimatedPrintTime ? formatDuration(analysis.estimatedPrintTime) : "";
    }

    // Brings the thumbnail and print time lines of one file list entry up to date with its data.
    function decorate(element) {
        var data = ko.dataFor(element);
        if (!data || data.type !== "machinecode") return;
        var lines = element.querySelector(".zantic-entry");
        if (!lines) {
            lines = document.createElement("div");
            lines.className = "zantic-entry";
            lines.innerHTML =
                '<img class="zantic-thumbnail" alt=""><div class="zantic-print-time">' +
                gettext("Print time") +
                ": <span></span></div>";
            var before = element.querySelector(".additionalInfo");
            element.insertBefore(lines, before);
        }
        var image = lines.querySelector("img");
        var source = data.thumbnail || "";
        if (image.getAttribute("src") !== source) {
            if (source) image.setAttribute("src", source);
            else image.removeAttribute("src");
        }
        image.style.display = source ? "" : "none";
        image.alt = data.display || data.name || "";
        var time = printTime(data);
        var line = lines.querySelector(".zantic-print-time");
        line.style.display = time ? "" : "none";
        var value = line.querySelector("span");
        if (value.textContent !== time) value.textContent = time;
    }

    function decorateAll(list) {
        list.querySelectorAll(".entry").forEach(decorate);
    }

    function pluginPath(route, path) {
        return "plugin/zantic/" + route + "/local/" + path.split("/").map(encodeURIComponent).join("/");
    }

    // The G-code viewer is the only user of downloadPath; binary files are read as text from the plugin.
    var stockDownloadPath = OctoPrint.files.downloadPath;
    OctoPrint.files.downloadPath = function (location, path) {
        if (location === "local" && /\.bgcode$/i.test(path || "")) {
            return OctoPrint.getBaseUrl() + pluginPath("gcode", path);
        }
        return stockDownloadPath.apply(this, arguments);
    };

    function ZanticViewModel(parameters) {
        var self = this;
        self.files = parameters[0];
        self.printerState = parameters[1];
        self.settings = parameters[2];

        // Figures without a model size (a binary file's metadata, the zantic
        // analyser) would read "Model contains no extrusion" in an entry's
        // additional data: it is made with a stand-in size, whose line is
        // then taken out.
        var stockAdditionalData = self.files.getAdditionalData;
        self.files.getAdditionalData = function (data) {
            var analysis = data && data.gcodeAnalysis;
            if (!analysis || analysis._empty || analysis.dimensions || !analysis.estimatedPrintTime) {
                return stockAdditionalData(data);
            }
            var standIn = $.extend({}, data, {
                gcodeAnalysis: $.extend({}, analysis, {dimensions: {width: 1, depth: 1, height: 1}})
            });
            var output = stockAdditionalData(standIn);
            var start = output.indexOf(gettext("Model size") + ": ");
            var end = start < 0 ? -1 : output.indexOf("<br>", start);
            return end < 0 ? output : output.slice(0, start) + output.slice(end + "<br>".length);
        };

        var stockDownloadLink = self.files.downloadLink;
        self.files.downloadLink = function (data) {
            var plugin = self.settings.settings && self.settings.settings.plugins.zantic;
            if (isBinary(data) && plugin && plugin.download_ascii()) {
                return pluginPath("ascii", data.path);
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
            var list = document.querySelector("#files .gcode_files");
            if (list) {
                decorateAll(list);
                new MutationObserver(function () {
                    decorateAll(list);
                }).observe(list, {childList: true, subtree: true});
            }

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
