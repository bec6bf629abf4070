// The Orrin Crispel panel: the scale, edge blur and anchor as sliders with keyframes, the
// interpolation and pixel shape as named choices, stored by name in the project.
import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.12
import Shotcut.Controls 1.0 as Shotcut

Item {
    id: panel

    // The animatable properties, their panel factor (the anchor is shown in percent), their defaults.
    property var names: ['scale', 'edge_blur', 'anchor_x', 'anchor_y']
    property var factors: [1, 1, 100, 100]
    property var defaults: [1, 1, 0.5, 0.5]
    property var decimals: [3, 2, 1, 1]
    property var interpolations: ['nearest', 'linear', 'nearest-aa']
    property var shapes: ['point', 'square', 'circle']
    property bool blockUpdate: true

    function sliders() {
        return [scaleSlider, blurSlider, anchorXSlider, anchorYSlider];
    }

    function keyframeButtons() {
        return [scaleKeyframes, blurKeyframes, anchorXKeyframes, anchorYKeyframes];
    }

    // What a slider shows for a stored value: rounded to its decimals, because Shotcut's spin box
    // keeps a whole count of its last decimal and truncates (0.29 x 100 is 28.999..., shown as 28.9).
    function shown(i, value) {
        var unit = Math.pow(10, decimals[i]);
        return Math.round(value * factors[i] * unit) / unit;
    }

    function getPosition() {
        return Math.max(producer.position - (filter.in - producer.in), 0);
    }

    function setControls() {
        var position = getPosition();
        blockUpdate = true;
        for (var i = 0; i < names.length; ++i) {
            sliders()[i].value = shown(i, filter.getDouble(names[i], position));
            keyframeButtons()[i].checked = filter.keyframeCount(names[i]) > 0;
        }
        var interp = interpolations.indexOf(filter.get('interpolation'));
        interpolationCombo.currentIndex = interp >= 0 ? interp : 2;
        var shape = shapes.indexOf(filter.get('pixel_shape'));
        shapeCombo.currentIndex = shape >= 0 ? shape : 0;
        blockUpdate = false;
    }

    function updateFilter(i) {
        if (blockUpdate)
            return;
        var value = sliders()[i].value / factors[i];
        if (keyframeButtons()[i].checked)
            filter.set(names[i], value, getPosition());
        else
            filter.set(names[i], value);
    }

    function toggleKeyframes(i, checked) {
        var value = sliders()[i].value / factors[i];
        if (checked) {
            blockUpdate = true;
            filter.clearSimpleAnimation(names[i]);
            blockUpdate = false;
            filter.set(names[i], value, getPosition());
        } else {
            filter.resetProperty(names[i]);
            filter.set(names[i], value);
        }
    }

    width: 350
    height: 260
    Component.onCompleted: {
        if (filter.isNew) {
            for (var i = 0; i < names.length; ++i)
                filter.set(names[i], defaults[i]);
            filter.set('interpolation', 'nearest-aa');
            filter.set('pixel_shape', 'point');
            filter.savePreset(preset.parameters);
        }
        setControls();
    }

    Connections {
        function onChanged() {
            setControls();
        }

        function onPropertyChanged(name) {
            setControls();
        }

        target: filter
    }

    Connections {
        function onPositionChanged() {
            setControls();
        }

        target: producer
    }

    GridLayout {
        columns: 4
        anchors.fill: parent
        anchors.margins: 8

        Label {
            text: qsTr('Preset')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.Preset {
            id: preset

            Layout.columnSpan: parent.columns - 1
            parameters: ['scale', 'interpolation', 'edge_blur', 'pixel_shape', 'anchor_x', 'anchor_y']
            onBeforePresetLoaded: {
                for (var i = 0; i < names.length; ++i)
                    filter.resetProperty(names[i]);
            }
            onPresetSelected: setControls()
        }

        Label {
            text: qsTr('Scale')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: scaleSlider

            objectName: 'scaleSlider'
            minimumValue: 1
            maximumValue: 64
            decimals: 3
            suffix: ' ×'
            onValueChanged: updateFilter(0)
        }

        Shotcut.UndoButton {
            onClicked: scaleSlider.value = 1
        }

        Shotcut.KeyframesButton {
            id: scaleKeyframes

            onToggled: toggleKeyframes(0, checked)
        }

        Label {
            text: qsTr('Interpolation')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ComboBox {
            id: interpolationCombo

            objectName: 'interpolationCombo'
            Layout.columnSpan: 2
            implicitWidth: 180
            model: [qsTr('Nearest'), qsTr('Linear'), qsTr('Nearest AA')]
            onActivated: {
                if (!blockUpdate)
                    filter.set('interpolation', interpolations[currentIndex]);
            }
        }

        Item {
            width: 1
        }

        Label {
            text: qsTr('Edge blur')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: blurSlider

            minimumValue: 0
            maximumValue: 64
            decimals: 2
            suffix: ' px'
            onValueChanged: updateFilter(1)
        }

        Shotcut.UndoButton {
            onClicked: blurSlider.value = 1
        }

        Shotcut.KeyframesButton {
            id: blurKeyframes

            onToggled: toggleKeyframes(1, checked)
        }

        Label {
            text: qsTr('Pixel shape')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ComboBox {
            id: shapeCombo

            Layout.columnSpan: 2
            implicitWidth: 180
            model: [qsTr('Point'), qsTr('Square'), qsTr('Circle')]
            onActivated: {
                if (!blockUpdate)
                    filter.set('pixel_shape', shapes[currentIndex]);
            }
        }

        Item {
            width: 1
        }

        Label {
            text: qsTr('Anchor X')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: anchorXSlider

            minimumValue: 0
            maximumValue: 100
            decimals: 1
            suffix: ' %'
            onValueChanged: updateFilter(2)
        }

        Shotcut.UndoButton {
            onClicked: anchorXSlider.value = 50
        }

        Shotcut.KeyframesButton {
            id: anchorXKeyframes

            onToggled: toggleKeyframes(2, checked)
        }

        Label {
            text: qsTr('Anchor Y')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: anchorYSlider

            minimumValue: 0
            maximumValue: 100
            decimals: 1
            suffix: ' %'
            onValueChanged: updateFilter(3)
        }

        Shotcut.UndoButton {
            onClicked: anchorYSlider.value = 50
        }

        Shotcut.KeyframesButton {
            id: anchorYKeyframes

            onToggled: toggleKeyframes(3, checked)
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
