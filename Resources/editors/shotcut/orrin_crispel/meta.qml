import QtQuick 2.0
import org.shotcut.qml 1.0

Metadata {
    type: Metadata.Filter
    name: qsTr("Orrin Crispel")
    mlt_service: "orrin_crispel"
    keywords: qsTr('upscale pixel art nearest crisp sharp zoom scale', 'search keywords for the Orrin Crispel video filter') + ' orrin crispel'
    qml: "ui.qml"

    keyframes {
        allowAnimateIn: false
        allowAnimateOut: false
        parameters: [
            Parameter {
                name: qsTr('Scale')
                property: 'scale'
                isCurve: true
                minimum: 1
                maximum: 64
            },
            Parameter {
                name: qsTr('Edge blur')
                property: 'edge_blur'
                isCurve: true
                minimum: 0
                maximum: 64
            },
            Parameter {
                name: qsTr('Anchor X')
                property: 'anchor_x'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: qsTr('Anchor Y')
                property: 'anchor_y'
                isCurve: true
                minimum: 0
                maximum: 1
            }
        ]
    }
}
